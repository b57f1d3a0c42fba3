#include "tessel/windows/ssh_client.hpp"

#include <arpa/inet.h>
#include <libssh2.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace tessel::windows {

namespace {

constexpr int eagain = LIBSSH2_ERROR_EAGAIN;
// The pause between repeated calls that libssh2 answered with "try again";
// spent waiting on the socket, so that data arriving ends it early.
constexpr int retry_wait_ms = 100;

// libssh2's global state is set up once per process: its init and exit are
// not safe to run concurrently, and sessions of other threads rely on it.
bool libssh2_ready() {
  static std::once_flag once;
  static int result = -1;
  std::call_once(once, [] { result = libssh2_init(0); });
  return result == 0;
}

std::wstring socket_error_text(int code) { return from_utf8(std::strerror(code)); }

int session_last_errno(LIBSSH2_SESSION* session) { return libssh2_session_last_errno(session); }

std::wstring session_last_message(LIBSSH2_SESSION* session) {
  char* message = nullptr;
  int length = 0;
  libssh2_session_last_error(session, &message, &length, 0);
  if (!message || length <= 0) return {};
  return from_utf8(std::string(message, static_cast<std::size_t>(length)));
}

std::string base64(const char* data, std::size_t size) {
  std::string out(4 * ((size + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), reinterpret_cast<const unsigned char*>(data),
                          static_cast<int>(size));
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

// The base64 field of "type base64 [comment]" or the text itself.
std::string key_field(const std::string& text) {
  std::istringstream in(text);
  std::string first, second;
  in >> first >> second;
  return second.empty() ? first : second;
}

int known_host_key_type(int hostkey_type) {
  switch (hostkey_type) {
    case LIBSSH2_HOSTKEY_TYPE_RSA:
      return LIBSSH2_KNOWNHOST_KEY_SSHRSA;
    case LIBSSH2_HOSTKEY_TYPE_DSS:
      return LIBSSH2_KNOWNHOST_KEY_SSHDSS;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_256:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_256;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_384:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_384;
    case LIBSSH2_HOSTKEY_TYPE_ECDSA_521:
      return LIBSSH2_KNOWNHOST_KEY_ECDSA_521;
    case LIBSSH2_HOSTKEY_TYPE_ED25519:
      return LIBSSH2_KNOWNHOST_KEY_ED25519;
    default:
      return LIBSSH2_KNOWNHOST_KEY_UNKNOWN;
  }
}

// The private key file belongs to this user and nobody else may read it.
bool private_key_is_protected(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

ssh_client::ssh_client(std::string host, int port) : host_(std::move(host)), port_(port) {}

ssh_client::~ssh_client() { disconnect(); }

std::shared_ptr<ssh_client> ssh_client::connect(std::string host, std::string user, std::string password, int port,
                                                const ssh_options& options) {
  std::shared_ptr<ssh_client> client(new ssh_client(host, port));
  if (!libssh2_ready()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_init error.");
    return {};
  }

  in_addr_t address = ::inet_addr(host.c_str());
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) {
    int e = errno;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"connect error: %s (%d).", socket_error_text(e), e);
    return {};
  }
  client->socket_ = s;
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_port = htons(static_cast<std::uint16_t>(port));
  sin.sin_addr.s_addr = address;
  if (address == INADDR_NONE || ::connect(s, reinterpret_cast<sockaddr*>(&sin), sizeof sin) != 0) {
    int e = address == INADDR_NONE ? EADDRNOTAVAIL : errno;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"connect error: %s (%d).", socket_error_text(e), e);
    return {};
  }

  client->session_ = libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr);
  if (!client->session_) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_session_init error.");
    return {};
  }
  libssh2_session_set_blocking(client->session_, 0);

  int rc;
  while ((rc = libssh2_session_handshake(client->session_, s)) == eagain) client->wait_socket(s, retry_wait_ms);
  if (rc != 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_session_startup error (%d).", rc);
    return {};
  }
  if (!client->check_known_hosts(options)) return {};
  if (!client->authenticate(user, password, options)) return {};
  return client;
}

bool ssh_client::check_known_hosts(const ssh_options& options) {
  LIBSSH2_KNOWNHOSTS* hosts = libssh2_knownhost_init(session_);
  if (!hosts) {
    int e = session_last_errno(session_);
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_knownhost_init error (%d) %s.", e, ssh_error_name(e));
    return false;
  }
  struct hosts_guard {
    LIBSSH2_KNOWNHOSTS* h;
    ~hosts_guard() { libssh2_knownhost_free(h); }
  } guard{hosts};

  if (options.pinned_host_key.empty())
    libssh2_knownhost_readfile(hosts, options.known_hosts_file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);

  // A diagnostic copy of what was read; failing to write it changes nothing.
  std::wstring temp = get_temp_folder();
  std::string dump = temp.empty() ? std::string("dumpfile") : to_string(temp) + "/dumpfile";
  int wrc = libssh2_knownhost_writefile(hosts, dump.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH);
  if (wrc != 0)
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"libssh2_knownhost_writefile error (%d) %s.", wrc,
                      ssh_error_name(wrc));

  std::size_t key_size = 0;
  int key_type = 0;
  const char* key = libssh2_session_hostkey(session_, &key_size, &key_type);
  if (!key) {
    int e = session_last_errno(session_);
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_session_hostkey error (%d) %s.", e, ssh_error_name(e));
    return false;
  }

  if (!options.pinned_host_key.empty()) {
    std::string seen = base64(key, key_size);
    bool same = seen == key_field(options.pinned_host_key);
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Host check: %d, key: %s", same ? 0 : 1, from_utf8(seen));
    if (!same) trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The host key of %S:%d is not the expected one.", host_, port_);
    return same;
  }

  libssh2_knownhost* entry = nullptr;
  int check = libssh2_knownhost_checkp(hosts, host_.c_str(), port_, key, key_size,
                                       LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW, &entry);
  std::wstring recorded = L"<none>";
  if ((check == LIBSSH2_KNOWNHOST_CHECK_MATCH || check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH) && entry && entry->key)
    recorded = to_wstring(entry->key);
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Host check: %d, key: %s", check, recorded);

  if (check == LIBSSH2_KNOWNHOST_CHECK_MATCH) return true;
  if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND && options.trust_on_first_use) {
    std::string name = port_ == 22 ? host_ : "[" + host_ + "]:" + std::to_string(port_);
    int type = known_host_key_type(key_type);
    if (type == LIBSSH2_KNOWNHOST_KEY_UNKNOWN ||
        libssh2_knownhost_addc(hosts, name.c_str(), nullptr, key, key_size, nullptr, 0,
                               LIBSSH2_KNOWNHOST_TYPE_PLAIN | LIBSSH2_KNOWNHOST_KEYENC_RAW | type, nullptr) != 0 ||
        libssh2_knownhost_writefile(hosts, options.known_hosts_file.c_str(), LIBSSH2_KNOWNHOST_FILE_OPENSSH) != 0) {
      int e = session_last_errno(session_);
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't record the host key of %S:%d (%d) %s.", host_, port_, e,
                        ssh_error_name(e));
      return false;
    }
    ::chmod(options.known_hosts_file.c_str(), 0600);
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Recorded the host key of %S:%d on first use.", host_, port_);
    return true;
  }
  if (check == LIBSSH2_KNOWNHOST_CHECK_NOTFOUND)
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The host key of %S:%d is not known.", host_, port_);
  else if (check == LIBSSH2_KNOWNHOST_CHECK_MISMATCH)
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The host key of %S:%d has changed.", host_, port_);
  return false;
}

bool ssh_client::authenticate(const std::string& user, const std::string& password, const ssh_options& options) {
  int rc;
  if (!password.empty()) {
    while ((rc = libssh2_userauth_password_ex(session_, user.c_str(), static_cast<unsigned>(user.size()),
                                              password.c_str(), static_cast<unsigned>(password.size()), nullptr)) ==
           eagain)
      wait_socket(socket_, retry_wait_ms);
    if (rc == 0) return true;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_userauth_password error (%d) %s.", rc, ssh_error_name(rc));
    return false;
  }
  if (!private_key_is_protected(options.private_key_file)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The private key %S is missing or readable by others.",
                      options.private_key_file);
    return false;
  }
  while ((rc = libssh2_userauth_publickey_fromfile_ex(session_, user.c_str(), static_cast<unsigned>(user.size()),
                                                      options.public_key_file.c_str(),
                                                      options.private_key_file.c_str(), "")) == eagain)
    wait_socket(socket_, retry_wait_ms);
  if (rc == 0) return true;
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_userauth_publickey_fromfile error (%d).", rc);
  return false;
}

bool ssh_client::wait_socket(int socket, int timeout_ms) {
  timeval timeout{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
  fd_set fds;
  FD_ZERO(&fds);
  FD_SET(socket, &fds);
  int dir = libssh2_session_block_directions(session_);
  fd_set* readfds = (dir & LIBSSH2_SESSION_BLOCK_INBOUND) ? &fds : nullptr;
  fd_set* writefds = (dir & LIBSSH2_SESSION_BLOCK_OUTBOUND) ? &fds : nullptr;
  if (!readfds && !writefds) {
    // Nothing to wait for on the socket: a plain pause.
    ::select(0, nullptr, nullptr, nullptr, &timeout);
    return true;
  }
  if (::select(socket + 1, readfds, writefds, nullptr, &timeout) < 0) {
    int e = errno;
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"select error: %s (%d).", socket_error_text(e), e);
    return false;
  }
  return true;
}

bool ssh_client::exec(std::string command, std::string& output) {
  int status = -1;
  return exec(std::move(command), output, status);
}

bool ssh_client::exec(std::string command, std::string& output, int& exit_status) {
  auto_lock hold(lock_);
  exit_status = -1;
  LIBSSH2_CHANNEL* channel;
  while (!(channel = libssh2_channel_open_ex(session_, "session", sizeof "session" - 1, 2097152, 32768, nullptr, 0))) {
    int e = session_last_errno(session_);
    if (e != eagain) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_channel_open_session error (%d) %s.", e, ssh_error_name(e));
      return false;
    }
    wait_socket(socket_, retry_wait_ms);
  }
  int rc;
  while ((rc = libssh2_channel_exec(channel, command.c_str())) == eagain) wait_socket(socket_, retry_wait_ms);
  if (rc != 0) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_channel_exec('%S') error (%d).", command, rc);
    libssh2_channel_free(channel);
    return false;
  }

  std::size_t before = output.size();
  std::vector<char> out_buffer(16384), err_buffer(16384);
  auto read_stream = [&](int stream, std::vector<char>& buffer) {
    for (;;) {
      std::fill(buffer.begin(), buffer.end(), '\0');
      ssize_t n = libssh2_channel_read_ex(channel, stream, buffer.data(), buffer.size() - 1);
      if (n <= 0) {
        if (stream == 0)
          trace_log_located(TRACE_LOG_LEVEL_TRACE, L"libssh2_channel_read returned %d", static_cast<int>(n));
        else
          trace_log_located(TRACE_LOG_LEVEL_TRACE, L"libssh2_channel_read_ex returned %d", static_cast<int>(n));
        return n;
      }
      output.append(buffer.data());
      trace_log_located(TRACE_LOG_LEVEL_DEBUG, L"libssh2_channel_read returned \"%S\"", std::string(buffer.data()));
    }
  };
  // Reading goes on until neither stream waits for more: the end of the
  // channel may arrive while standard error is read, behind output that
  // standard output has not delivered yet.
  for (;;) {
    ssize_t out = read_stream(0, out_buffer);
    ssize_t err = read_stream(SSH_EXTENDED_DATA_STDERR, err_buffer);
    if (out != eagain && err != eagain) break;
    wait_socket(socket_);
  }

  while ((rc = libssh2_channel_close(channel)) == eagain) wait_socket(socket_);
  if (rc == 0) {
    exit_status = libssh2_channel_get_exit_status(channel);
    char* signal = nullptr;
    libssh2_channel_get_exit_signal(channel, &signal, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (signal) {
      trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Got signal: %S", std::string(signal));
      exit_status = -1;
      libssh2_free(session_, signal);
    } else {
      trace_log_located(TRACE_LOG_LEVEL_TRACE, L"EXIT: %d bytecount: %d", exit_status,
                        static_cast<int>(output.size() - before));
    }
  } else {
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"Got signal: %s", std::wstring(L"none"));
  }
  libssh2_channel_free(channel);
  return rc == 0;
}

std::string ssh_client::exec_output(std::string command) {
  std::string output;
  return exec(std::move(command), output) ? output : std::string();
}

bool ssh_client::scp_send(std::string path, std::uint32_t mode, std::istream& stream) {
  auto_lock hold(lock_);
  stream.clear();
  stream.seekg(0, std::ios::end);
  std::streamoff size = stream.fail() ? -1 : static_cast<std::streamoff>(stream.tellg());
  stream.seekg(0, std::ios::beg);
  if (size < 0 || stream.fail()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't read the size of the data for %S.", path);
    return false;
  }

  LIBSSH2_CHANNEL* channel;
  while (!(channel = libssh2_scp_send64(session_, path.c_str(), static_cast<int>(mode & 0777),
                                        static_cast<libssh2_int64_t>(size), 0, 0))) {
    int e = session_last_errno(session_);
    if (e != eagain) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_scp_send error (%d) %s.", e, ssh_error_name(e));
      return false;
    }
    wait_socket(socket_, retry_wait_ms);
  }

  // Read in large pieces: libssh2 cuts them into packets of its own, and
  // each write call costs a packet and a send however little it carries.
  constexpr std::streamoff piece = 256 * 1024;
  bool ok = true;
  std::vector<char> buffer(piece);
  std::streamoff sent = 0;
  while (ok && sent < size) {
    std::streamsize want = static_cast<std::streamsize>(std::min<std::streamoff>(piece, size - sent));
    stream.read(buffer.data(), want);
    if (stream.gcount() != want) {
      ok = false;
      break;
    }
    std::streamsize done = 0;
    while (done < want) {
      ssize_t n = libssh2_channel_write(channel, buffer.data() + done, static_cast<std::size_t>(want - done));
      if (n == eagain) {
        wait_socket(socket_, retry_wait_ms);
        continue;
      }
      if (n < 0) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_channel_write error (%s).", session_last_message(session_));
        ok = false;
        break;
      }
      done += n;
    }
    while (libssh2_channel_flush(channel) == eagain) wait_socket(socket_, retry_wait_ms);
    sent += want;
  }

  while (libssh2_channel_send_eof(channel) == eagain) wait_socket(socket_, retry_wait_ms);
  while (libssh2_channel_wait_eof(channel) == eagain) wait_socket(socket_, retry_wait_ms);
  while (libssh2_channel_wait_closed(channel) == eagain) wait_socket(socket_, retry_wait_ms);
  libssh2_channel_free(channel);
  return ok;
}

bool ssh_client::write_file(std::string path, std::uint32_t mode, std::string content) {
  std::istringstream stream(std::move(content), std::ios::binary);
  return scp_send(std::move(path), mode, stream);
}

bool ssh_client::upload_file(std::string path, std::uint32_t mode, std::wstring local_path) {
  std::ifstream stream(to_string(local_path), std::ios::binary);
  if (!stream) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't open %s for reading.", local_path);
    return false;
  }
  return scp_send(std::move(path), mode, stream);
}

void ssh_client::disconnect() {
  if (session_) {
    int rc = libssh2_session_disconnect_ex(session_, SSH_DISCONNECT_BY_APPLICATION,
                                           "Normal Shutdown, Thank you for playing", "");
    if (rc != 0)
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_session_disconnect error (%d) %s.", rc, ssh_error_name(rc));
    rc = libssh2_session_free(session_);
    if (rc != 0)
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"libssh2_session_free error (%d) %s.", rc, ssh_error_name(rc));
    session_ = nullptr;
  }
  if (socket_ > 0) {
    if (::close(socket_) != 0) {
      int e = errno;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"closesocket error: %s (%d).", socket_error_text(e), e);
    }
    socket_ = 0;
  }
}

std::wstring ssh_error_name(std::int32_t code) {
  static const wchar_t* const names[] = {
      L"LIBSSH2_ERROR_SOCKET_NONE",
      L"LIBSSH2_ERROR_BANNER_RECV",
      L"LIBSSH2_ERROR_BANNER_SEND",
      L"LIBSSH2_ERROR_INVALID_MAC",
      L"LIBSSH2_ERROR_KEX_FAILURE",
      L"LIBSSH2_ERROR_ALLOC",
      L"LIBSSH2_ERROR_SOCKET_SEND",
      L"LIBSSH2_ERROR_KEY_EXCHANGE_FAILURE",
      L"LIBSSH2_ERROR_TIMEOUT",
      L"LIBSSH2_ERROR_HOSTKEY_INIT",
      L"LIBSSH2_ERROR_HOSTKEY_SIGN",
      L"LIBSSH2_ERROR_DECRYPT",
      L"LIBSSH2_ERROR_SOCKET_DISCONNECT",
      L"LIBSSH2_ERROR_PROTO",
      L"LIBSSH2_ERROR_PASSWORD_EXPIRED",
      L"LIBSSH2_ERROR_FILE",
      L"LIBSSH2_ERROR_METHOD_NONE",
      L"LIBSSH2_ERROR_AUTHENTICATION_FAILED",
      L"LIBSSH2_ERROR_PUBLICKEY_UNVERIFIED",
      L"LIBSSH2_ERROR_CHANNEL_OUTOFORDER",
      L"LIBSSH2_ERROR_CHANNEL_FAILURE",
      L"LIBSSH2_ERROR_CHANNEL_REQUEST_DENIED",
      L"LIBSSH2_ERROR_CHANNEL_UNKNOWN",
      L"LIBSSH2_ERROR_CHANNEL_WINDOW_EXCEEDED",
      L"LIBSSH2_ERROR_CHANNEL_PACKET_EXCEEDED",
      L"LIBSSH2_ERROR_CHANNEL_CLOSED",
      L"LIBSSH2_ERROR_CHANNEL_EOF_SENT",
      L"LIBSSH2_ERROR_SCP_PROTOCOL",
      L"LIBSSH2_ERROR_ZLIB",
      L"LIBSSH2_ERROR_SOCKET_TIMEOUT",
      L"LIBSSH2_ERROR_SFTP_PROTOCOL",
      L"LIBSSH2_ERROR_REQUEST_DENIED",
      L"LIBSSH2_ERROR_METHOD_NOT_SUPPORTED",
      L"LIBSSH2_ERROR_INVAL",
      L"LIBSSH2_ERROR_INVALID_POLL_TYPE",
      L"LIBSSH2_ERROR_PUBLICKEY_PROTOCOL",
      L"LIBSSH2_ERROR_EAGAIN",
      L"LIBSSH2_ERROR_BUFFER_TOO_SMALL",
      L"LIBSSH2_ERROR_BAD_USE",
      L"LIBSSH2_ERROR_COMPRESS",
      L"LIBSSH2_ERROR_OUT_OF_BOUNDARY",
      L"LIBSSH2_ERROR_AGENT_PROTOCOL",
      L"LIBSSH2_ERROR_SOCKET_RECV",
      L"LIBSSH2_ERROR_ENCRYPT",
      L"LIBSSH2_ERROR_BAD_SOCKET",
  };
  if (code <= -1 && code >= -45) return names[-code - 1];
  return L"UNKNOWN";
}

}  // namespace tessel::windows
