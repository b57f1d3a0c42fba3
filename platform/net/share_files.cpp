/*
 * Gives read access to a share as a root that can stat, list and open paths below it, over
 * libsmbclient for SMB servers or over a folder descriptor for NFS exports and local folders.
 * share_root::open picks the kind from the UNC path and fixes the base folder; each later call
 * checks its relative path with share_path_components before the base is put in front. SMB calls
 * run one at a time under a process-wide lock and reuse a context per endpoint and account. Local
 * paths are opened by the kernel beneath the root descriptor. Failures come back as Windows error
 * codes.
 */
#include "platform/net/share_files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <libsmbclient.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "platform/file_system.hpp"
#include "platform/errors.hpp"
#include "platform/net/wnet.hpp"
#include "platform/net/wnet_sessions.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {

// Windows takes these names for devices whatever extension or spaces follow, so the test looks at
// the part before the first dot: "con .txt" becomes "CON" and matches. COM1 to COM9 and LPT1 to
// LPT9 match, COM0 and COM10 do not.
bool is_device_name(std::string c) {
  if (std::size_t dot = c.find('.'); dot != std::string::npos) c.resize(dot);
  while (!c.empty() && c.back() == ' ') c.pop_back();
  for (auto& ch : c) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  if (c == "CON" || c == "PRN" || c == "AUX" || c == "NUL" || c == "CONIN$" || c == "CONOUT$") return true;
  return c.size() == 4 && (c.compare(0, 3, "COM") == 0 || c.compare(0, 3, "LPT") == 0) && c[3] >= '1' && c[3] <= '9';
}

// Covers the codes that need a meaning of their own for shares and leaves the rest to
// win32_from_errno. An unreachable server becomes ERROR_BAD_NETPATH and a missing share
// ERROR_BAD_NET_NAME, so a caller can tell the two apart.
DWORD error_from_errno(int err) {
  switch (err) {
    case ENOENT:
      return ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return ERROR_ACCESS_DENIED;
    case EXDEV:
    case ELOOP:
      // openat2 refused a path that leaves the root.
      return ERROR_ACCESS_DENIED;
    case ENODEV:
      return ERROR_BAD_NET_NAME;
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ECONNRESET:
      return ERROR_BAD_NETPATH;
    default:
      return win32_from_errno(err);
  }
}

// --- libsmbclient, one lock for the whole process ---

std::mutex& smb_lock() {
  static std::mutex m;
  return m;
}

// size counts the terminator, so longer text is cut: "abcdef" into 4 bytes gives "abc". A size of
// 0 or less writes nothing.
void copy_out(const std::string& from, char* to, int size) {
  if (size <= 0) return;
  std::size_t n = std::min(from.size(), static_cast<std::size_t>(size - 1));
  std::memcpy(to, from.data(), n);
  to[n] = '\0';
}

// A context and the credentials its authentication callback answers with.
struct smb_context {
  // The library context stores a raw pointer to this object as its user data, so the object has to
  // stay at one address. It is therefore handled through shared_ptr and not copied.
  SMBCCTX* ctx = nullptr;
  wnet_detail::smb_credentials credentials;
  ~smb_context() {
    if (ctx) smbc_free_context(ctx, 1);
  }
};

void answer_credentials(SMBCCTX* c, const char*, const char*, char* workgroup, int workgroup_size, char* user,
                        int user_size, char* password, int password_size) {
  // libsmbclient calls this while it connects, inside a call made with the lock held, so it must
  // not take smb_lock itself.
  auto* self = static_cast<smb_context*>(smbc_getOptionUserData(c));
  copy_out(self->credentials.workgroup, workgroup, workgroup_size);
  copy_out(self->credentials.user, user, user_size);
  copy_out(self->credentials.password, password, password_size);
}

// A new context (the lock held); null when libsmbclient cannot set one up.
std::shared_ptr<smb_context> new_context(const wnet_detail::smb_endpoint& endpoint,
                                         const wnet_detail::smb_credentials& credentials) {
  auto c = std::make_shared<smb_context>();
  c->credentials = credentials;
  c->ctx = smbc_new_context();
  if (!c->ctx) return nullptr;
  smbc_setDebug(c->ctx, 0);
  smbc_setOptionUserData(c->ctx, c.get());
  smbc_setFunctionAuthDataWithContext(c->ctx, answer_credentials);
  // A refused logon must stay refused: no guest or anonymous retry.
  smbc_setOptionNoAutoAnonymousLogin(c->ctx, 1);
  smbc_setOptionUseKerberos(c->ctx, 0);
  smbc_setOptionFallbackAfterKerberos(c->ctx, 1);
  smbc_setOptionUseCCache(c->ctx, 0);
  smbc_setPort(c->ctx, static_cast<std::uint16_t>(endpoint.port));
  // In milliseconds, so 20 seconds.
  smbc_setTimeout(c->ctx, 20000);
  if (!smbc_init_context(c->ctx)) {
    smbc_free_context(c->ctx, 1);
    // Cleared so that the destructor does not free the context a second time.
    c->ctx = nullptr;
    return nullptr;
  }
  return c;
}

// The password is part of the key: a logon with a changed password gets a context of its own and
// does not reuse connections made with the old one. The line breaks keep neighbouring fields
// apart, so that "ab" with "c" differs from "a" with "bc".
std::string context_key(const wnet_detail::smb_endpoint& e, const wnet_detail::smb_credentials& c) {
  return e.host + '\n' + std::to_string(e.port) + '\n' + c.workgroup + '\n' + c.user + '\n' + c.password;
}

// The cached context of an endpoint and account (the lock held); a context
// keeps its server connections between calls.
std::shared_ptr<smb_context> cached_context(const wnet_detail::smb_endpoint& endpoint,
                                            const wnet_detail::smb_credentials& credentials) {
  static std::map<std::string, std::shared_ptr<smb_context>> contexts;
  auto& slot = contexts[context_key(endpoint, credentials)];
  // A failed setup leaves the slot null, so the next call tries again. Filled slots stay for the
  // life of the process.
  if (!slot) slot = new_context(endpoint, credentials);
  return slot;
}

// Escapes byte by byte, so a UTF-8 character becomes several escapes; "a b" gives "a%20b". A '%'
// or '/' in a name cannot change the shape of the URL. The unsigned char matters: a negative value
// would index outside hex.
std::string url_component(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// The port is missing here because new_context sets it on the context.
std::string smb_url(const wnet_detail::smb_endpoint& endpoint, const std::vector<std::string>& parts) {
  std::string url = "smb://" + endpoint.host;
  for (const auto& p : parts) url += "/" + url_component(p);
  return url;
}

std::int64_t seconds(const struct timespec& t) { return static_cast<std::int64_t>(t.tv_sec); }

// An open file on an SMB share. It shares ownership of its context, since the handle is of no use
// without the context that made it. The size is the one seen at opening and does not follow later
// changes.
class smb_file : public share_file {
 public:
  smb_file(std::shared_ptr<smb_context> context, SMBCFILE* file, std::uint64_t size)
      : context_(std::move(context)), file_(file), size_(size) {}
  ~smb_file() override {
    // The destructor takes the lock, so an smb_file must not be destroyed by code that already
    // holds it.
    std::lock_guard<std::mutex> g(smb_lock());
    smbc_getFunctionClose(context_->ctx)(context_->ctx, file_);
  }
  DWORD read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t& read) override {
    read = 0;
    std::lock_guard<std::mutex> g(smb_lock());
    // Seek and read share one lock, because the position belongs to the handle and another
    // thread's seek could otherwise come between them.
    if (smbc_getFunctionLseek(context_->ctx)(context_->ctx, file_, static_cast<off_t>(offset), SEEK_SET) < 0)
      return error_from_errno(errno);
    auto* out = static_cast<char*>(buffer);
    // The library may return less than asked, so this repeats until the buffer is full or the file
    // ends. Reaching the end is no error: the caller sees it from read being below length. After a
    // failure read still tells how many bytes arrived.
    while (read < length) {
      ssize_t n = smbc_getFunctionRead(context_->ctx)(context_->ctx, file_, out + read, length - read);
      if (n < 0) return error_from_errno(errno);
      if (n == 0) break;
      read += static_cast<std::uint32_t>(n);
    }
    return NO_ERROR;
  }
  std::uint64_t size() const override { return size_; }

 private:
  std::shared_ptr<smb_context> context_;
  SMBCFILE* file_;
  std::uint64_t size_;
};

// A folder on an SMB share. It holds no connection of its own: each call asks for the cached
// context, so making a root costs no traffic and a server that is down shows at the first call.
class smb_root : public share_root {
 public:
  smb_root(wnet_detail::smb_endpoint endpoint, wnet_detail::smb_credentials credentials,
           std::vector<std::string> base)
      : endpoint_(std::move(endpoint)), credentials_(std::move(credentials)), base_(std::move(base)) {}

  DWORD stat(const std::string& relative, share_entry& entry) override {
    std::vector<std::string> parts;
    // Checked before the lock is taken, so a bad name costs neither waiting nor network traffic.
    if (!resolve(relative, parts)) return ERROR_INVALID_NAME;
    std::string url = smb_url(endpoint_, parts);
    std::lock_guard<std::mutex> g(smb_lock());
    auto c = cached_context(endpoint_, credentials_);
    if (!c) return ERROR_BAD_NETPATH;
    struct stat st {};
    if (smbc_getFunctionStat(c->ctx)(c->ctx, url.c_str(), &st) < 0) return error_from_errno(errno);
    entry = {};
    entry.name = parts.empty() ? std::string() : parts.back();
    entry.folder = S_ISDIR(st.st_mode);
    entry.size = entry.folder ? 0 : static_cast<std::uint64_t>(st.st_size);
    entry.modified = seconds(st.st_mtim);
    entry.file_id = static_cast<std::uint64_t>(st.st_ino);
    char text[64] = {};
    // The creation time is not in struct stat and is asked for as a text attribute. If the server
    // does not give it, the entry keeps its default and the call still succeeds. The zeroed
    // buffer, filled to one byte less than its size, stays terminated.
    if (smbc_getFunctionGetxattr(c->ctx)(c->ctx, url.c_str(), "system.dos_attr.create_time", text,
                                         sizeof text - 1) >= 0)
      entry.created = std::strtoll(text, nullptr, 10);
    return NO_ERROR;
  }

  DWORD list(const std::string& relative, std::vector<share_entry>& entries) override {
    entries.clear();
    std::vector<std::string> parts;
    if (!resolve(relative, parts)) return ERROR_INVALID_NAME;
    std::string url = smb_url(endpoint_, parts);
    std::lock_guard<std::mutex> g(smb_lock());
    auto c = cached_context(endpoint_, credentials_);
    if (!c) return ERROR_BAD_NETPATH;
    SMBCFILE* dir = smbc_getFunctionOpendir(c->ctx)(c->ctx, url.c_str());
    if (!dir) return error_from_errno(errno);
    DWORD rc = NO_ERROR;
    for (;;) {
      struct stat st {};
      // A null result means either the end or a failure, and errno alone tells them apart, so it
      // has to be cleared before each call.
      errno = 0;
      const libsmb_file_info* info = smbc_getFunctionReaddirPlus2(c->ctx)(c->ctx, dir, &st);
      if (!info) {
        if (errno != 0) rc = error_from_errno(errno);
        break;
      }
      std::string name = info->name ? info->name : "";
      if (name.empty() || name == "." || name == "..") continue;
      share_entry e;
      e.name = name;
      // Either the attributes or the mode can mark an entry as a folder; a folder's size is given
      // as 0.
      e.folder = (info->attrs & 0x10) != 0 || S_ISDIR(st.st_mode);
      e.link = (info->attrs & 0x400) != 0;
      e.size = e.folder ? 0 : info->size;
      e.created = seconds(info->btime_ts);
      e.modified = seconds(info->mtime_ts);
      e.file_id = static_cast<std::uint64_t>(st.st_ino);
      entries.push_back(std::move(e));
    }
    smbc_getFunctionClosedir(c->ctx)(c->ctx, dir);
    // After a failure half-way, entries holds what was read so far, so the code has to be checked
    // before the list is taken as complete.
    return rc;
  }

  DWORD open_file(const std::string& relative, std::unique_ptr<share_file>& file) override {
    // Has to come before the lock: a previous smb_file takes the same non-recursive lock in its
    // destructor and would deadlock.
    file.reset();
    std::vector<std::string> parts;
    if (!resolve(relative, parts)) return ERROR_INVALID_NAME;
    std::string url = smb_url(endpoint_, parts);
    std::lock_guard<std::mutex> g(smb_lock());
    auto c = cached_context(endpoint_, credentials_);
    if (!c) return ERROR_BAD_NETPATH;
    SMBCFILE* f = smbc_getFunctionOpen(c->ctx)(c->ctx, url.c_str(), O_RDONLY, 0);
    if (!f) return error_from_errno(errno);
    struct stat st {};
    if (smbc_getFunctionFstat(c->ctx)(c->ctx, f, &st) < 0 || S_ISDIR(st.st_mode)) {
      // errno is saved before the close, which may change it. st starts zeroed, so a failed fstat
      // does not pass for a folder. A folder is refused with ERROR_ACCESS_DENIED, as Windows does
      // when one is opened as a file.
      int err = S_ISDIR(st.st_mode) ? EISDIR : errno;
      smbc_getFunctionClose(c->ctx)(c->ctx, f);
      return err == EISDIR ? ERROR_ACCESS_DENIED : error_from_errno(err);
    }
    // From here on the smb_file owns the handle and closes it.
    file = std::make_unique<smb_file>(c, f, static_cast<std::uint64_t>(st.st_size));
    return NO_ERROR;
  }

 private:
  // Puts the base folder in front of the checked components. As ".." is refused there, the result
  // stays at or below the base; parts is left unchanged when the path is bad.
  bool resolve(const std::string& relative, std::vector<std::string>& parts) const {
    std::vector<std::string> below;
    if (!share_path_components(relative, below)) return false;
    parts = base_;
    parts.insert(parts.end(), below.begin(), below.end());
    return true;
  }

  wnet_detail::smb_endpoint endpoint_;
  wnet_detail::smb_credentials credentials_;
  std::vector<std::string> base_;
};

// --- local folders, resolved beneath their root ---

int open_beneath(int root, const std::string& path, int flags) {
  // The kernel itself resolves the path, so a symbolic link or ".." leading out of root fails even
  // when the folder tree changes at the same moment. An empty path means the root and has to be
  // passed as ".", as openat2 refuses an empty name.
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(::syscall(SYS_openat2, root, path.empty() ? "." : path.c_str(), &how, sizeof how));
}

// Fills all but the name. The creation time counts only when the file system supplied it, which
// the mask tells; otherwise it is 0.
void fill_entry(const struct statx& sx, share_entry& e) {
  e.link = S_ISLNK(sx.stx_mode);
  e.folder = S_ISDIR(sx.stx_mode);
  e.size = S_ISREG(sx.stx_mode) ? sx.stx_size : 0;
  e.created = (sx.stx_mask & STATX_BTIME) ? static_cast<std::int64_t>(sx.stx_btime.tv_sec) : 0;
  e.modified = static_cast<std::int64_t>(sx.stx_mtime.tv_sec);
  e.file_id = sx.stx_ino;
}

// Owns the descriptor from construction on. The size is the one seen at opening.
class local_file : public share_file {
 public:
  local_file(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  ~local_file() override { ::close(fd_); }
  DWORD read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t& read) override {
    std::size_t got = 0;
    int e = read_fully(fd_, offset, buffer, length, got);
    // Set on failure too, so the caller learns how much came before the error.
    read = static_cast<std::uint32_t>(got);
    return e == 0 ? NO_ERROR : error_from_errno(e);
  }
  std::uint64_t size() const override { return size_; }

 private:
  int fd_;
  std::uint64_t size_;
};

// A folder reached through a descriptor, which it owns and closes. Paths are resolved from that
// descriptor for each call, with the base components in front.
class local_root : public share_root {
 public:
  local_root(int fd, std::vector<std::string> base) : fd_(fd), base_(std::move(base)) {}
  ~local_root() override { ::close(fd_); }

  DWORD stat(const std::string& relative, share_entry& entry) override {
    std::string path;
    if (!resolve(relative, path)) return ERROR_INVALID_NAME;
    // O_PATH needs no read permission on the file itself. Links are followed within the root, so
    // this describes the target, whereas list describes the link.
    int fd = open_beneath(fd_, path, O_PATH);
    if (fd < 0) return error_from_errno(errno);
    struct statx sx {};
    int rc = ::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS | STATX_BTIME, &sx);
    // Saved at once, since the close may change errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return error_from_errno(err);
    entry = {};
    std::size_t slash = path.rfind('/');
    entry.name = slash == std::string::npos ? path : path.substr(slash + 1);
    fill_entry(sx, entry);
    return NO_ERROR;
  }

  DWORD list(const std::string& relative, std::vector<share_entry>& entries) override {
    entries.clear();
    std::string path;
    if (!resolve(relative, path)) return ERROR_INVALID_NAME;
    int fd = open_beneath(fd_, path, O_RDONLY | O_DIRECTORY);
    if (fd < 0) return error_from_errno(errno);
    // On success the stream takes the descriptor over and closedir closes it; on failure it is
    // still ours to close.
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
      int err = errno;
      ::close(fd);
      return error_from_errno(err);
    }
    DWORD result = NO_ERROR;
    for (;;) {
      errno = 0;
      dirent* d = ::readdir(dir);
      if (!d) {
        if (errno != 0) result = error_from_errno(errno);
        break;
      }
      std::string name = d->d_name;
      if (name == "." || name == "..") continue;
      share_entry e;
      e.name = name;
      struct statx sx {};
      // Links are not followed here, so that they show up as links. When statx fails, as for a
      // file deleted since the folder was read, the entry stays in the list with what the
      // directory itself tells of its type.
      if (::statx(::dirfd(dir), name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS | STATX_BTIME, &sx) == 0)
        fill_entry(sx, e);
      else
        e.link = d->d_type == DT_LNK, e.folder = d->d_type == DT_DIR;
      entries.push_back(std::move(e));
    }
    ::closedir(dir);
    return result;
  }

  DWORD open_file(const std::string& relative, std::unique_ptr<share_file>& file) override {
    file.reset();
    std::string path;
    if (!resolve(relative, path)) return ERROR_INVALID_NAME;
    int fd = open_beneath(fd_, path, O_RDONLY);
    if (fd < 0) return error_from_errno(errno);
    struct stat st {};
    // Folders, pipes and devices are refused, so a local_file has a meaningful size and can be
    // read at an offset.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return ERROR_ACCESS_DENIED;
    }
    file = std::make_unique<local_file>(fd, static_cast<std::uint64_t>(st.st_size));
    return NO_ERROR;
  }

 private:
  bool resolve(const std::string& relative, std::string& path) const {
    std::vector<std::string> below;
    if (!share_path_components(relative, below)) return false;
    path.clear();
    // Base first, then the relative part: base "a" with "b\c" gives "a/b/c". With both empty the
    // path is empty, which open_beneath takes as the root.
    const std::vector<std::string>* lists[] = {&base_, &below};
    for (const auto* list : lists)
      for (const auto& p : *list) path += (path.empty() ? "" : "/") + p;
    return true;
  }

  int fd_;
  std::vector<std::string> base_;
};

}  // namespace

// Splits a path below a share and refuses what could leave it or mean something else on Windows.
// Both kinds of slash separate, and trailing ones are dropped: "docs/a.txt/" gives "docs" and
// "a.txt". An empty path is the root and gives no components. A leading separator or a doubled one
// inside fails. After false, components may hold the parts accepted so far and must not be used.
bool share_path_components(const std::string& relative, std::vector<std::string>& components) {
  components.clear();
  std::string path = relative;
  std::replace(path.begin(), path.end(), '/', '\\');
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (path.empty()) return true;
  if (path.front() == '\\') return false;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = path.find('\\', start);
    std::string c = path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (c.empty() || c == "." || c == ".." || is_device_name(c)) return false;
    for (unsigned char ch : c)
      if (ch < 0x20 || ch == ':' || ch == 0x7f) return false;
    // Windows drops trailing dots and spaces: "..." and ".. " are "..".
    if (c.find_first_not_of(". ") == std::string::npos) return false;
    components.push_back(std::move(c));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

std::shared_ptr<share_root> share_root::open_local(const std::string& folder, DWORD& error) {
  // The descriptor pins the folder itself, so renaming or replacing the path later does not move
  // the root elsewhere.
  int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    error = error_from_errno(errno);
    return nullptr;
  }
  error = NO_ERROR;
  return std::make_shared<local_root>(fd, std::vector<std::string>{});
}

// Tries the NFS exports first and then the SMB servers. An SMB root needs a live session, as this
// does not log on by itself: without one the result is ERROR_NOT_CONNECTED. error is set on each
// way out, with null returned for a failure.
std::shared_ptr<share_root> share_root::open(const std::wstring& unc, DWORD& error) {
  std::string folder, rest;
  if (wnet_detail::nfs_export(unc, folder, rest)) {
    std::vector<std::string> below;
    if (!share_path_components(rest, below)) {
      error = ERROR_INVALID_NAME;
      return nullptr;
    }
    int fd = ::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
      error = error_from_errno(errno);
      return nullptr;
    }
    error = NO_ERROR;
    // The descriptor stands on the export's folder and the rest becomes the base, so links in the
    // rest are also resolved beneath the export.
    return std::make_shared<local_root>(fd, std::move(below));
  }
  std::wstring server;
  wnet_detail::smb_endpoint endpoint;
  std::vector<std::wstring> rest_parts;
  if (!wnet_detail::smb_server(unc, server, endpoint) || !wnet_detail::split_unc(unc, server, rest_parts)) {
    error = ERROR_BAD_NET_NAME;
    return nullptr;
  }
  wnet_detail::smb_credentials credentials;
  if (!wnet_detail::live_session(server, credentials)) {
    error = ERROR_NOT_CONNECTED;
    return nullptr;
  }
  std::string joined;
  // Joined and split again so that the share's name and the folders behind it pass the same checks
  // as later relative paths.
  for (const auto& p : rest_parts) joined += (joined.empty() ? "" : "\\") + wide_to_utf8(p);
  std::vector<std::string> base;
  if (!share_path_components(joined, base)) {
    error = ERROR_INVALID_NAME;
    return nullptr;
  }
  error = NO_ERROR;
  return std::make_shared<smb_root>(endpoint, credentials, std::move(base));
}

namespace wnet_detail {

// "LAB\ann" becomes workgroup "LAB" and user "ann". A name with '@' stays whole, even when it also
// holds a backslash, and leaves the workgroup empty.
smb_credentials make_credentials(const std::wstring& user, const std::wstring& password) {
  smb_credentials c;
  std::string u = wide_to_utf8(user);
  if (std::size_t slash = u.find('\\'); slash != std::string::npos && u.find('@') == std::string::npos) {
    c.workgroup = u.substr(0, slash);
    c.user = u.substr(slash + 1);
  } else {
    c.user = u;
  }
  c.password = wide_to_utf8(password);
  return c;
}

// Tests an account by opening a folder, which makes the library connect and log on. With an empty
// share_path the URL ends in "/" and the server's list of shares is opened instead.
DWORD smb_logon(const smb_endpoint& endpoint, const smb_credentials& credentials,
                const std::vector<std::string>& share_path) {
  std::string url = smb_url(endpoint, share_path) + (share_path.empty() ? "/" : "");
  std::lock_guard<std::mutex> g(smb_lock());
  // A fresh context: a refused logon leaves nothing cached behind.
  auto c = new_context(endpoint, credentials);
  if (!c) return ERROR_BAD_NETPATH;
  SMBCFILE* dir = smbc_getFunctionOpendir(c->ctx)(c->ctx, url.c_str());
  if (!dir) {
    int err = errno;
    // Unlike in error_from_errno, a refusal here means the logon failed, so the caller hears of
    // bad credentials and not of a protected file.
    if (err == EACCES || err == EPERM) return ERROR_LOGON_FAILURE;
    if (err == ENOENT || err == ENODEV || err == ENOTDIR) return ERROR_BAD_NET_NAME;
    return ERROR_BAD_NETPATH;
  }
  smbc_getFunctionClosedir(c->ctx)(c->ctx, dir);
  return NO_ERROR;
}

// Lists the names of the server's file shares. Printers and the other kinds of entry are passed
// over.
DWORD smb_disk_shares(const smb_endpoint& endpoint, const smb_credentials& credentials,
                      std::vector<std::string>& shares) {
  shares.clear();
  std::string url = smb_url(endpoint, {}) + "/";
  std::lock_guard<std::mutex> g(smb_lock());
  auto c = cached_context(endpoint, credentials);
  if (!c) return ERROR_BAD_NETPATH;
  SMBCFILE* dir = smbc_getFunctionOpendir(c->ctx)(c->ctx, url.c_str());
  if (!dir) return error_from_errno(errno);
  // The entry belongs to the library and may be overwritten by the next read, so the name is
  // copied out at once.
  while (smbc_dirent* d = smbc_getFunctionReaddir(c->ctx)(c->ctx, dir))
    if (d->smbc_type == SMBC_FILE_SHARE) shares.emplace_back(d->name);
  smbc_getFunctionClosedir(c->ctx)(c->ctx, dir);
  return NO_ERROR;
}

}  // namespace wnet_detail

}  // namespace platform
