#include "common/connections/ssl_socket_factory.hpp"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <thrift/Thrift.h>

#include "common/services/connection_watch.hpp"
#include "idl/connection_activity.hpp"
#include "idl/message_boundary.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace cloud::quill {

using apache::thrift::TException;
using apache::thrift::transport::AccessManager;
using apache::thrift::transport::SSLTLS;
using apache::thrift::transport::TLSv1_2;
using apache::thrift::transport::TSSLSocketFactory;

std::shared_ptr<TSSLSocketFactory> server_ssl_factory;

namespace {

// The listeners' ciphers: the strong suites without the weak and the
// unauthenticated ones.
constexpr const char* listener_ciphers = "ALL:!RC4:!MD5:!3DES:!IDEA:!SEED:!aNULL:!eNULL";

std::string file_in(const std::wstring& folder, const char* name) {
  return (platform::host_path(folder) / name).string();
}

bool folder_exists(const std::wstring& folder) {
  std::error_code ec;
  return !folder.empty() && std::filesystem::is_directory(platform::host_path(folder), ec);
}

bool file_exists(const std::wstring& folder, const char* name) {
  std::error_code ec;
  return std::filesystem::exists(platform::host_path(folder) / name, ec);
}

void floor_tls_1_2(SSL_CTX* context) { SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION); }

// Once its peer is authorised, a listener's session reads what has arrived
// up to this much at a time: a peer's large message (a batch of image
// blocks) is taken many records per read, not a record's head and then its
// body in two reads for every 16 KiB. The library takes what it holds before
// it waits on the socket, so a message read ahead is never taken for one
// that has not come. The buffer goes whenever it has been read out, so an
// idle connection holds none, and a peer still shaking hands is read a
// record at a time into the library's own small buffer.
constexpr std::size_t listener_read_buffer = 256 * 1024;

void read_ahead(SSL* session) {
  SSL_set_mode(session, SSL_MODE_RELEASE_BUFFERS);
  SSL_set_default_read_buffer_len(session, listener_read_buffer);
  SSL_set_read_ahead(session, 1);
}

// While a message is being read its session keeps its read buffer: a batch
// of 16 MiB empties it sixty times, and a buffer made anew each time is
// memory the system hands out and clears page by page. Once the message is
// read the buffer goes (unless it holds the start of the next message,
// which then takes it out when it has read it).
void keep_buffers(SSL* session) {
  if (session) SSL_clear_mode(session, SSL_MODE_RELEASE_BUFFERS);
}

void release_buffers(SSL* session) {
  if (!session) return;
  SSL_set_mode(session, SSL_MODE_RELEASE_BUFFERS);
  SSL_free_buffers(session);
}

// The certificates of a context are shared by every handshake made on it,
// and the TLS library fills a certificate's cached fields (its extensions and
// key identifiers) the first time one is checked: two handshakes at once
// would both write them while the other reads. They are filled here, once,
// before any connection is made on the context; the handshakes then only
// read them.
void fill_certificate_caches(SSL_CTX* context) {
  if (!context) return;
  if (X509* own = SSL_CTX_get0_certificate(context)) X509_check_purpose(own, -1, 0);
  X509_STORE* store = SSL_CTX_get_cert_store(context);
  if (!store) return;
  STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
  for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i)
    if (X509* trusted = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(trusted, -1, 0);
}

// Own certificate, private key and trusted certificate from the folder.
void load_key_pair(TSSLSocketFactory& factory, SSL_CTX* context, const std::wstring& folder) {
  const auto certificate = file_in(folder, "server.crt");
  factory.loadCertificate(certificate.c_str(), "PEM");
  factory.loadPrivateKey(file_in(folder, "server.key").c_str(), "PEM");
  factory.loadTrustedCertificates(certificate.c_str());
  fill_certificate_caches(context);
}

// The settings of the client factory and of the command-line factory: TLS
// 1.2 or later, no client certificate asked for, the key pair of the folder,
// MyAccessManager.
void configure_for_clients(TSSLSocketFactory& factory, SSL_CTX* context, const std::wstring& folder) {
  floor_tls_1_2(context);
  factory.authenticate(false);
  load_key_pair(factory, context, folder);
  factory.access(std::make_shared<MyAccessManager>());
}

}  // namespace

AccessManager::Decision MyAccessManager::verify(const sockaddr_storage&) noexcept { return SKIP; }

AccessManager::Decision MyAccessManager::verify(const std::string&, const char*, int) noexcept { return ALLOW; }

AccessManager::Decision MyAccessManager::verify(const sockaddr_storage&, const char*, int) noexcept { return DENY; }

bool has_key_pair(const std::wstring& folder) {
  return folder_exists(folder) && file_exists(folder, "server.key") && file_exists(folder, "server.crt");
}

namespace {

// The key pair's files as a factory read them: a factory made from them
// serves until one of them changes.
struct key_files_stamp {
  std::uintmax_t certificate_size = 0, key_size = 0;
  std::filesystem::file_time_type certificate_time{}, key_time{};
  bool operator==(const key_files_stamp&) const = default;
};

// False when either file is missing or is no regular file.
bool stamp_of(const std::wstring& folder, key_files_stamp& out) {
  std::error_code ec;
  const std::filesystem::path dir(platform::host_path(folder));
  out.certificate_size = std::filesystem::file_size(dir / "server.crt", ec);
  if (ec) return false;
  out.certificate_time = std::filesystem::last_write_time(dir / "server.crt", ec);
  if (ec) return false;
  out.key_size = std::filesystem::file_size(dir / "server.key", ec);
  if (ec) return false;
  out.key_time = std::filesystem::last_write_time(dir / "server.key", ec);
  return !ec;
}

struct client_factory_entry {
  std::wstring folder;
  key_files_stamp stamp;
  std::shared_ptr<TSSLSocketFactory2> factory;
};

// The client factories made so far, the latest first: a program connects
// with one or two key folders, and a factory costs a context and the parsing
// of its key pair.
constexpr std::size_t kept_client_factories = 4;
std::mutex client_factories_lock;
std::vector<client_factory_entry> client_factories;

}  // namespace

std::shared_ptr<TSSLSocketFactory2> make_ssl_socket_factory(std::wstring folder) {
  // The stamp reads both files: a folder without them has none.
  key_files_stamp stamp;
  if (folder.empty() || !stamp_of(folder, stamp)) return nullptr;
  {
    std::lock_guard lk(client_factories_lock);
    for (const auto& e : client_factories)
      if (e.folder == folder && e.stamp == stamp) return e.factory;
  }
  try {
    auto factory = std::make_shared<TSSLSocketFactory2>(SSLTLS);
    configure_for_clients(*factory, factory->context(), folder);
    std::lock_guard lk(client_factories_lock);
    std::erase_if(client_factories, [&](const client_factory_entry& e) { return e.folder == folder; });
    client_factories.insert(client_factories.begin(), {folder, stamp, factory});
    if (client_factories.size() > kept_client_factories) client_factories.pop_back();
    return factory;
  } catch (const TException& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
    return nullptr;
  }
}

namespace {

// A library factory that lets its context be reached for the protocol floor.
class context_factory : public TSSLSocketFactory {
 public:
  using TSSLSocketFactory::TSSLSocketFactory;
  SSL_CTX* context() { return ctx_->get(); }
};

}  // namespace

std::shared_ptr<TSSLSocketFactory> get_server_ssl_factory(std::wstring folder) {
  if (!folder_exists(folder)) return nullptr;
  // Callers on several threads make it once between them.
  static std::mutex making;
  std::lock_guard lk(making);
  if (!server_ssl_factory && has_key_pair(folder)) {
    ignore_broken_pipes();
    try {
      auto factory = std::make_shared<context_factory>(SSLTLS);
      configure_for_clients(*factory, factory->context(), folder);
      server_ssl_factory = factory;
    } catch (const TException& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
    }
  }
  return server_ssl_factory;
}

namespace {

// A listener's TLS socket: the handshake must end within the time-out from
// the connection on (a peer trickling its hello a byte at a time is cut when
// it is up). Once the peer is authorised, a read waits at most the idle
// time-out, a message must be read whole within the message time-out from
// its first byte and a reply taken whole within it (0: no bound), as on the
// ports without login.
class handshake_limited_socket : public apache::thrift::transport::TSSLSocket,
                                 public message_boundary,
                                 public activity_source {
 public:
  handshake_limited_socket(std::shared_ptr<apache::thrift::transport::SSLContext> ctx, THRIFT_SOCKET socket,
                           const listener_session_limits& limits)
      : TSSLSocket(std::move(ctx), socket), limits_(limits) {
    limit();
  }
  handshake_limited_socket(std::shared_ptr<apache::thrift::transport::SSLContext> ctx, THRIFT_SOCKET socket,
                           std::shared_ptr<THRIFT_SOCKET> interrupt, const listener_session_limits& limits)
      : TSSLSocket(std::move(ctx), socket, std::move(interrupt)), limits_(limits) {
    limit();
  }
  // A connection whose handshake the listener made itself: the session is
  // this socket's from here on; complete() authorises the peer.
  handshake_limited_socket(std::shared_ptr<apache::thrift::transport::SSLContext> ctx, THRIFT_SOCKET socket,
                           std::shared_ptr<THRIFT_SOCKET> interrupt, const listener_session_limits& limits,
                           SSL* session)
      : TSSLSocket(std::move(ctx), socket, std::move(interrupt)), limits_(limits) {
    server(true);
    ssl_ = session;
  }
  // The library's handshake step on a finished session: the access check,
  // with no wait.
  void complete() { initializeHandshake(); }
  ~handshake_limited_socket() override {
    handshake_.reset();
    message_.reset();
    close();
  }
  // Quiet where the peer has closed already (a client that ended its
  // connection, a port probe that never shook hands).
  void close() override {
    quiet_close(ssl_);
    TSSLSocket::close();
  }
  uint32_t read(uint8_t* buf, uint32_t len) override {
    const uint32_t n = TSSLSocket::read(buf, len);
    if (n > 0 && authorized_ && !reading_) {
      reading_ = true;
      message_ = connection_watch::arm(socket_, std::chrono::milliseconds(limits_.message_ms));
      keep_buffers(ssl_);
    }
    if (n > 0 && authorized_) activity_->arrived(n);
    return n;
  }
  void write(const uint8_t* buf, uint32_t len) override {
    std::shared_ptr<void> sending;
    if (authorized_) sending = connection_watch::arm(socket_, std::chrono::milliseconds(limits_.message_ms));
    TSSLSocket::write(buf, len);
    if (authorized_) activity_->idle();
  }
  void message_read() override {
    reading_ = false;
    message_.reset();
    release_buffers(ssl_);
    activity_->answering();
  }
  std::shared_ptr<const connection_activity> activity() const override { return activity_; }

 protected:
  void authorize() override {
    TSSLSocket::authorize();
    handshake_.reset();
    authorized_ = true;
    read_ahead(ssl_);
    setRecvTimeout(limits_.idle_ms);
    setSendTimeout(0);
    activity_->idle();
  }

 private:
  void limit() {
    server(true);
    setRecvTimeout(limits_.handshake_ms);
    setSendTimeout(limits_.handshake_ms);
    handshake_ = connection_watch::arm(socket_, std::chrono::milliseconds(limits_.handshake_ms));
  }
  const listener_session_limits limits_;
  bool authorized_ = false;
  bool reading_ = false;
  std::shared_ptr<void> handshake_;
  std::shared_ptr<void> message_;
  const std::shared_ptr<connection_activity> activity_ = std::make_shared<connection_activity>();
};

class listener_ssl_factory : public TSSLSocketFactory, public listener_handshakes {
 public:
  explicit listener_ssl_factory(const listener_session_limits& limits) : TSSLSocketFactory(TLSv1_2), limits_(limits) {}
  SSL_CTX* context() { return ctx_->get(); }
  SSL* new_session(int fd) override {
    SSL* session = ctx_->createSSL();
    SSL_set_fd(session, fd);
    return session;
  }
  std::shared_ptr<apache::thrift::transport::TSSLSocket> adopt(int fd, SSL* session,
                                                               std::shared_ptr<THRIFT_SOCKET> interrupt) override {
    std::shared_ptr<handshake_limited_socket> socket;
    try {
      socket = std::make_shared<handshake_limited_socket>(ctx_, fd, std::move(interrupt), limits_, session);
    } catch (...) {
      SSL_free(session);
      ::close(fd);
      throw;
    }
    with_access(socket);
    socket->complete();
    return socket;
  }
  int handshake_ms() const override { return limits_.handshake_ms; }
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(THRIFT_SOCKET socket) override {
    return with_access(std::make_shared<handshake_limited_socket>(ctx_, socket, limits_));
  }
  std::shared_ptr<apache::thrift::transport::TSSLSocket> createSocket(
      THRIFT_SOCKET socket, std::shared_ptr<THRIFT_SOCKET> interrupt) override {
    return with_access(std::make_shared<handshake_limited_socket>(ctx_, socket, std::move(interrupt), limits_));
  }
  // An access manager given to the factory decides on each accepted peer.
  void access(std::shared_ptr<AccessManager> manager) override {
    TSSLSocketFactory::access(manager);
    access_manager_ = std::move(manager);
  }

 private:
  std::shared_ptr<apache::thrift::transport::TSSLSocket> with_access(
      std::shared_ptr<apache::thrift::transport::TSSLSocket> socket) {
    if (access_manager_) socket->access(access_manager_);
    return socket;
  }
  const listener_session_limits limits_;
  std::shared_ptr<AccessManager> access_manager_;
};

}  // namespace

std::shared_ptr<TSSLSocketFactory> make_listener_ssl_factory(const std::wstring& key_folder,
                                                             const listener_session_limits& limits) {
  ignore_broken_pipes();
  auto factory = std::make_shared<listener_ssl_factory>(limits);
  factory->server(true);
  factory->authenticate(true);
  // The library reads the thread's whole OpenSSL error queue after setting
  // the ciphers: what an earlier, unrelated TLS connection of this thread
  // left there (a failed HTTPS call) must not fail the factory.
  ERR_clear_error();
  factory->ciphers(listener_ciphers);
  load_key_pair(*factory, factory->context(), key_folder);
  server_ssl_factory = factory;
  return factory;
}

}  // namespace cloud::quill
