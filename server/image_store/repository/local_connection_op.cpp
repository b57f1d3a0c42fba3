/*
 * Serves a repository that lies in a local folder. A path is first checked as text and then looked
 * up beneath the root, where the entry has to be a folder or a plain file without a foreign second
 * name. Readers work on a descriptor that was checked after opening rather than on the path again.
 * Writers fill a temporary file that is flushed and renamed into place, and leave their system
 * error in the thread's write error; staged files and blocks split this in two, so that the slow
 * part is over before commit.
 */
#include "server/image_store/repository/local_connection_op.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sstream>
#include <system_error>

#include "common/repository/image_entry.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace server {

namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_WARNING;

namespace {

std::wstring wide(const fs::path& p) { return platform::utf8_to_wide(p.string()); }

// The suffix is added to the whole name: "disk.xml" gives "disk.xml.bk", not "disk.bk". sole_name
// looks for a record's backup under exactly that form.
fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// Replicated data is its owner's alone.
constexpr unsigned private_file = 0600;

// A path exists when its status is neither "not found" nor an error.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  // The status is that of the entry itself, so a link whose target is gone still exists.
  fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

}  // namespace

local_connection_op::local_connection_op(const cloud::quill::connection& settings, std::wstring root)
    : connection_op(settings), root_(std::move(root)) {
  // The space that has to stay free, compared in is_buffer_free: 128 MiB under WinPE and 2 GiB
  // elsewhere.
  min_free_space_ = tessel::windows::is_winpe() ? 134217728ull : 2147483648ull;
  // The folder opened: the temporary files of writers killed in it go.
  platform::remove_stale_temporaries_once(full_path(L""));
}

fs::path local_connection_op::root_path() const {
  // An empty root means the current folder. It must not stay an empty path, because callers of
  // full_path take that for a refusal.
  return root_.empty() ? fs::path(".") : fs::path(platform::wide_to_utf8(root_));
}

// Checks a path by its text alone and rebuilds it from its parts, with either slash as separator:
// "a\b//./c" becomes "a/b/c", "a/../b" is refused, and "" succeeds with an empty result that
// stands for the root. Links are not looked at here; open_beneath and entry_allowed deal with
// those.
bool local_connection_op::relative_path(const std::wstring& path, fs::path& relative) const {
  relative.clear();
  // System calls end a name at the first null character, so the name opened would differ from the
  // name checked.
  if (path.find(L'\0') != std::wstring::npos) return false;
  // Skipping empty parts would otherwise turn "/etc" into "etc" and hide that an absolute path was
  // asked for.
  if (!path.empty() && (path[0] == L'/' || path[0] == L'\\')) return false;
  std::size_t at = 0;
  // The bound includes the size so that an empty path and one ending in a separator get a last
  // round with an empty part; after the last part, at is size + 1 and the loop ends.
  while (at <= path.size()) {
    std::size_t end = path.find_first_of(L"/\\", at);
    if (end == std::wstring::npos) end = path.size();
    std::wstring part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == L".") continue;
    // No parent step, and no drive or stream form.
    if (part == L".." || part.find(L':') != std::wstring::npos) return false;
    relative /= platform::wide_to_utf8(part);
  }
  return true;
}

// An empty result means the path was refused; the root itself comes back as root_path(). Nothing
// on the disk has been checked yet.
fs::path local_connection_op::full_path(const std::wstring& path) const {
  fs::path relative;
  if (!relative_path(path, relative)) return {};
  return relative.empty() ? root_path() : root_path() / relative;
}

int local_connection_op::open_beneath(const std::wstring& path, int flags) const {
  fs::path relative;
  if (!relative_path(path, relative)) {
    // Keeps a refused path apart from a missing one, which would be ENOENT.
    errno = EXDEV;
    return -1;
  }
  return platform::open_beneath(root_path(), relative, flags);
}

namespace {
bool same_plain_file(int folder, const char* name, const struct stat& st) {
  struct stat twin{};
  if (::fstatat(folder, name, &twin, AT_SYMLINK_NOFOLLOW) != 0) return false;
  // Inode numbers are unique only within one device, so both have to match. A link under that name
  // is seen as a link and does not count.
  return S_ISREG(twin.st_mode) && twin.st_dev == st.st_dev && twin.st_ino == st.st_ino;
}

// Whether a plain file found in a folder has no name but its own there: a
// second name (a hard link planted from elsewhere) makes it a file of
// someone else too. The second names the repository gives a file itself
// are a record's backup ("NAME.bk"), which a save killed between keeping the
// backup and swapping the new record in leaves naming the same file, and the
// backup's own temporary ("NAME.bk.bak.<writer>"), which a save killed
// before that temporary took the backup's place leaves.
bool sole_name(int folder, const std::string& name, const struct stat& st) {
  if (st.st_nlink <= 1) return true;
  // The repository itself accounts for one extra name, so a third cannot be its own.
  if (st.st_nlink > 2) return false;
  constexpr std::string_view backup = ".bk";
  const bool is_backup = name.size() > backup.size() && name.ends_with(backup);
  // The pair is sought from either side: "disk.xml" looks for "disk.xml.bk", and "disk.xml.bk" for
  // "disk.xml". A file named just ".bk" has no stem and is treated as a record.
  const std::string other = is_backup ? name.substr(0, name.size() - backup.size()) : name + std::string(backup);
  if (same_plain_file(folder, other.c_str(), st)) return true;
  if (is_backup) return false;
  // For "disk.xml" the listing looks for names that begin with "disk.xml.bk.bak."; the writer's
  // part after that is not known, hence the search.
  const std::string aside = other + ".bak.";
  // The caller's descriptor is opened with O_PATH, which cannot be listed. Opening "." through it
  // gives a readable one that closedir closes, while the caller's stays open.
  int listing = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing < 0) return false;
  DIR* d = ::fdopendir(listing);
  if (!d) {
    ::close(listing);
    return false;
  }
  bool found = false;
  while (const dirent* e = ::readdir(d))
    if (std::string_view(e->d_name).starts_with(aside) && same_plain_file(folder, e->d_name, st)) {
      found = true;
      break;
    }
  ::closedir(d);
  return found;
}
}  // namespace

// Tells whether the entry at path may be used by its name. A missing entry is allowed, since
// writers ask before they create it; links, devices and pipes are not.
bool local_connection_op::entry_allowed(const std::wstring& path) const {
  fs::path relative;
  if (!relative_path(path, relative)) return false;
  // The root has no parent within the repository to look it up in.
  if (relative.empty()) return true;
  int folder = platform::open_beneath(root_path(), relative.parent_path(), O_PATH | O_DIRECTORY);
  if (folder < 0) return errno == ENOENT;  // nothing there yet: what makes it fails on its own
  struct stat st{};
  int rc = ::fstatat(folder, relative.filename().c_str(), &st, AT_SYMLINK_NOFOLLOW);
  // Saved at once, because the calls that follow may change errno.
  int e = errno;
  bool allowed =
      rc == 0 && (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && sole_name(folder, relative.filename().string(), st)));
  ::close(folder);
  if (rc != 0) return e == ENOENT;
  return allowed;
}

// Judges the file that is really open: type and link count come from the descriptor, whatever the
// path names by now. The path serves only to find the folder in which a second name is looked up.
bool local_connection_op::opened_file_allowed(const std::wstring& path, int fd) const {
  struct stat st{};
  if (::fstat(fd, &st) != 0) return false;
  // The link count of a folder can exceed one through its own subfolders, so it says nothing about
  // foreign names.
  if (S_ISDIR(st.st_mode)) return true;
  if (!S_ISREG(st.st_mode)) return false;
  if (st.st_nlink <= 1) return true;
  fs::path relative;
  if (!relative_path(path, relative) || relative.empty()) return false;
  int folder = platform::open_beneath(root_path(), relative.parent_path(), O_PATH | O_DIRECTORY);
  if (folder < 0) return false;
  bool sole = sole_name(folder, relative.filename().string(), st);
  ::close(folder);
  return sole;
}

namespace {
// The gate for operations that go by name. It logs why a path is refused and answers an empty
// path, so callers test only for that; a path that comes back may still name nothing.
fs::path confined(const local_connection_op& op, const std::wstring& path) {
  fs::path p = op.full_path(path);
  if (p.empty()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' is outside the repository.", path);
  } else if (!op.entry_allowed(path)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR,
                      L"'%s' is reached through a link, has a second name or is not a plain file.", path);
    p.clear();
  }
  return p;
}

// A plain file of the repository opened for reading beneath its root (a
// link, a device or a pipe is refused without being opened for data).
struct beneath_file {
  int fd = -1;
  std::uint64_t size = 0;
  beneath_file(const local_connection_op& op, const std::wstring& path) {
    // O_NONBLOCK keeps the open from waiting on a pipe without a writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one, because the type is known only after opening.
    fd = op.open_beneath(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return;
    struct stat st{};
    // The separate test for a plain file is needed because opened_file_allowed also accepts
    // folders.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !op.opened_file_allowed(path, fd)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' is not a plain file of the repository.", path);
      ::close(fd);
      // Callers take -1 as the refusal, and the destructor then does not close the descriptor a
      // second time.
      fd = -1;
      return;
    }
    size = static_cast<std::uint64_t>(st.st_size);
  }
  ~beneath_file() {
    if (fd >= 0) ::close(fd);
  }
  // A copy would close the same descriptor twice.
  beneath_file(const beneath_file&) = delete;
  beneath_file& operator=(const beneath_file&) = delete;
  // The same open file under a name of this process, for the file streams.
  std::string proc_name() const { return "/proc/self/fd/" + std::to_string(fd); }
  bool open(std::ifstream& in) const {
    // Opening by this name reaches the file already checked, even if its path has been replaced
    // since. The stream gets its own descriptor and position, so it stays usable after this object
    // is gone, but fd has to be open at this moment.
    in.open(proc_name(), std::ios::binary);
    return in.is_open();
  }
};
}  // namespace

// Stops at the first failure, and the names removed before it stay removed. Names come in the
// order of the set, and one that does not exist is passed over.
bool local_connection_op::remove_files(const std::set<std::string>& names) {
  tessel::plain_trace_scope trace(L"local_connection_op::remove_files");
  for (const std::string& name : names) {
    try {
      fs::path p = confined(*this, tessel::to_wstring(name));
      if (p.empty()) return false;
      if (path_exists(p) && !fs::remove(p)) return false;
    } catch (const std::exception& e) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
      return false;
    }
  }
  return true;
}

bool local_connection_op::create_folder(const std::wstring& path) {
  fs::path relative;
  if (!relative_path(path, relative)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' is outside the repository.", path);
    return false;
  }
  // One folder at a time, each reached from the last without a link.
  fs::path made;
  // For "a/b" this handles "a" and then "a/b". An empty path has no parts and succeeds without
  // making anything.
  for (const auto& part : relative) {
    made /= part;
    int fd = platform::open_beneath(root_path(), made, O_PATH | O_DIRECTORY);
    if (fd < 0 && errno == ENOENT) {
      // EEXIST is no failure: another writer may have made the folder since the open above.
      if (::mkdir((root_path() / made).c_str(), 0700) != 0 && errno != EEXIST) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' cannot be made: %s", wide(root_path() / made),
                          tessel::from_utf8(std::strerror(errno)));
        return false;
      }
      // Opened again so that whatever now has the name, made here or by someone else, is confirmed
      // to be a folder reached without a link.
      fd = platform::open_beneath(root_path(), made, O_PATH | O_DIRECTORY);
    }
    if (fd < 0) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' is not a folder of the repository.", wide(root_path() / made));
      return false;
    }
    ::close(fd);
  }
  return true;
}

bool local_connection_op::remove_file(const std::wstring& path) {
  tessel::plain_trace_scope trace(L"local_connection_op::remove_file");
  fs::path p = confined(*this, path);
  if (p.empty()) return false;
  try {
    if (!path_exists(p)) return true;
    return fs::remove(p);
  } catch (const std::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
}

bool local_connection_op::remove_image(const std::wstring& name) {
  // Must stay ahead of the removal: joined with an empty name, the last remove_all below would be
  // given the folder itself.
  if (name.empty()) return true;
  // An image name is one file name of the root.
  if (name.find_first_of(L"/\\:") != std::wstring::npos || name == L"." || name == L"..") {
    // The name is joined to a folder and removed with all its contents, so a separator or ".."
    // would carry the removal elsewhere.
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' is not an image name.", name);
    return false;
  }
  fs::path root = full_path(L"");
  return remove_image(root, name);
}

// Removes the image's entries in this folder and in those below it, depth first. The first failure
// ends the work, with earlier removals already done.
bool local_connection_op::remove_image(const fs::path& folder, const std::wstring& name) {
  tessel::plain_trace_scope trace(L"local_connection_op::remove_image");
  std::string image = platform::wide_to_utf8(name);
  try {
    if (!path_exists(folder)) return true;
    // The listing is completed first, because it is unspecified whether a directory iterator still
    // shows entries that change while it runs.
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e);
    for (const auto& e : entries) {
      std::string entry = e.path().filename().string();
      if (common::is_image_entry(entry, image)) {
        std::error_code ec;
        fs::remove_all(e.path(), ec);
        if (ec) return false;
      } else if (e.is_directory() && !e.is_symlink()) {
        // Only real folders are entered. is_directory() follows links, so without the second test
        // a link to a folder would lead the removal out of the repository.
        if (!remove_image(e.path(), name)) return false;
      }
    }
    std::error_code ec;
    // Takes the entry with exactly the image's name; remove_all does not treat a missing one as an
    // error.
    fs::remove_all(folder / image, ec);
    return !ec;
  } catch (const std::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
}

bool local_connection_op::exists(const std::wstring& path) {
  // O_PATH needs no read permission on the file and does not open a device or pipe for data.
  int fd = open_beneath(path, O_PATH);
  if (fd < 0) return false;
  bool there = opened_file_allowed(path, fd);
  ::close(fd);
  return there;
}

bool local_connection_op::read_file(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                                    const std::shared_ptr<connection_op>& replica) {
  tessel::plain_trace_scope trace(L"local_connection_op::read_file");
  fs::path p = confined(*this, path);
  if (p.empty()) return false;
  if (!path_exists(p)) {
    // Asked before opening so that a missing file is logged as a warning; beneath_file says
    // nothing when its open fails.
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"%s doesnot exist.", wide(p));
    return false;
  }
  try {
    beneath_file file(*this, path);
    if (file.fd < 0) return false;
    std::ifstream in;
    // While opening and copying, a failure raises and ends in the handlers below, so the result of
    // open needs no test.
    in.exceptions(std::ios::failbit | std::ios::badbit);
    file.open(in);
    if (replica && !replica->write_file(path, in)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to replicate to %s.", replica->root());
      return false;
    }
    // A load that reads up to the end sets the fail state, which must no longer raise.
    in.exceptions(std::ios::badbit);
    bool ok = record.load(in);
    // The length is taken from the end of the file, wherever the load stopped, and is set even if
    // the load failed.
    in.clear();
    in.seekg(0, std::ios::end);
    bytes = static_cast<std::int32_t>(static_cast<std::streamoff>(in.tellg()));
    return ok;
  } catch (const tessel::windows::lock_able::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::get_diagnostic_message(&e));
  } catch (const std::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
  }
  return false;
}

bool local_connection_op::read_file(const std::wstring& path, std::stringstream& out) {
  tessel::plain_trace_scope trace(L"local_connection_op::read_file");
  beneath_file file(*this, path);
  if (file.fd < 0) return false;
  try {
    std::vector<char> chunk(1 << 20);
    for (;;) {
      ssize_t n = ::read(file.fd, chunk.data(), chunk.size());
      // A signal interrupted the call before any byte was read, so the read is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      // After a failure the stream can already hold the chunks read so far.
      if (n < 0) return false;
      if (n == 0) break;
      out.write(chunk.data(), n);
    }
    return static_cast<bool>(out);
  } catch (const std::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
}

bool local_connection_op::read_file(const std::wstring& path, std::ifstream& in) {
  beneath_file file(*this, path);
  if (file.fd < 0) return false;
  try {
    // A fresh, closed stream (closing and clearing; g++ 12 warns falsely on
    // a move-assigned file stream under the address sanitizer).
    if (in.is_open()) in.close();
    // Cleared before the mask is set, since exceptions() raises at once when a state it covers is
    // already present.
    in.clear();
    // The caller receives a stream that raises even at the end of the file; one that wants to read
    // up to the end has to narrow the mask first, as the handler connection does.
    in.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
    return file.open(in);
  } catch (...) {
    return false;
  }
}

// The common path of the whole-file writers. The write argument is given a function that appends
// bytes to the temporary file, and answers whether everything went in; false from it leaves the
// target as it was.
template <class Writer>
bool local_connection_op::write_any(const std::wstring& path, content kind, Writer&& write) {
  tessel::plain_trace_scope trace(L"local_connection_op::write_file");
  // Reset first, so that a refused path or an exception leaves 0 and not the error of an earlier
  // write.
  set_write_error(0);
  fs::path full = confined(*this, path);
  if (full.empty()) return false;
  bool ok = false;
  try {
    // Written to a flushed temporary file and renamed into place, so that a
    // crash leaves the old file (or none), never a torn one; a record's old
    // file stays as ".bk" until the new one is in place.
    const bool replacing = path_exists(full);
    fs::path backup = with_suffix(full, ".bk");
    platform::replace_options options;
    options.permissions = private_file;
    // Only a record that already exists gets a backup; a new one has nothing to keep.
    if (replacing && kind == content::record_with_backup) options.backup = backup;
    platform::durable_file file(full, options);
    // The writer is not called when the temporary file could not be opened.
    ok = file.is_open() && write([&](std::string_view bytes) { return file.write(bytes); });
    if (ok && !file.commit()) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"ReplaceFile('%s', '%s') with error(%d)", wide(full),
                        wide(with_suffix(full, ".tmp")), static_cast<int>(platform::win32_from_errno(file.error())));
      ok = false;
    }
    if (!ok) set_write_error(file.error());
    // Removed only once the new record is in place. A crash before this line leaves the ".bk",
    // which sole_name accepts as the repository's own.
    if (ok && replacing && kind == content::record_with_backup) ::unlink(backup.c_str());
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    ok = false;
  }
  return ok;
}

namespace {
// Lets a record save itself, then hands its bytes on.
template <class Save, class Put>
bool saved_bytes(Save&& save, Put&& put) {
  std::ostringstream out;
  if (!save(out)) return false;
  // The view points into the local stream's buffer, so put has to be done with the bytes when it
  // returns.
  return put(std::string_view(out.view()));
}
}  // namespace

bool local_connection_op::write_file(const std::wstring& path, data_block& block) {
  return write_any(path, content::plain, [&](auto&& put) {
    return saved_bytes([&](std::ostream& o) { return block.write(o); }, put);
  });
}

bool local_connection_op::write_file(const std::wstring& path, std::istream& in) {
  return write_any(path, content::plain, [&](auto&& put) {
    // Reading to the end sets the stream's end and fail states; a caller's
    // stream that raises on them is quiet here and raises again afterwards.
    std::ios::iostate mask = in.exceptions();
    in.exceptions(std::ios::goodbit);
    struct restore {
      std::istream& in;
      std::ios::iostate mask;
      ~restore() {
        // Cleared before the mask comes back, as setting a mask over a matching state raises; the
        // catch is there because an exception leaving a destructor ends the program.
        in.clear();
        try {
          in.exceptions(mask);
        } catch (...) {
        }
      }
    } restored{in, mask};
    in.clear();
    in.seekg(0, std::ios::end);
    std::streamoff length = in.tellg();
    // An empty stream skips the loop and still yields an empty file.
    if (length > 0) {
      in.seekg(0, std::ios::beg);
      std::vector<char> chunk(1 << 20);
      while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // The last read usually comes up short and sets the fail state, yet its bytes count, so
        // gcount decides and not the stream's state. A stream of 2.5 MiB gives 1, 1 and 0.5 MiB;
        // one of exactly 2 MiB gives a third read of 0 bytes, which ends the loop.
        std::streamsize n = in.gcount();
        if (n <= 0) break;
        if (!put(std::string_view(chunk.data(), static_cast<std::size_t>(n)))) return false;
      }
      in.clear();
      in.seekg(0, std::ios::end);
    }
    return true;
  });
}

bool local_connection_op::write_file(const std::wstring& path, image_block& block) {
  return write_any(path, content::plain, [&](auto&& put) {
    image_block::parts p = block.save_parts();
    // The three pieces go out in file order, without being joined in memory first, and the first
    // failure skips the rest.
    return put(p.head) && put(p.data) && put(p.tail);
  });
}

bool local_connection_op::write_file(const std::wstring& path, imagex_base& record) {
  return write_any(path, content::record_with_backup, [&](auto&& put) {
    return saved_bytes([&](std::ostream& o) { return record.save(o); }, put);
  });
}

namespace {
// Written aside and flushed when made; commit swaps it in.
class staged_local_file : public staged_file {
 public:
  explicit staged_local_file(const fs::path& target) : file_(target, {{}, private_file}) {}
  // Flushing here brings a full disk to light at staging, while the old file is still in place.
  bool stage(std::string_view bytes) { return file_.is_open() && file_.write(bytes) && file_.flush(); }
  int error() const { return file_.error(); }
  bool commit() override {
    // The commit may come long after the staging, or on another thread, so it starts with an error
    // state of its own.
    connection_op::set_write_error(0);
    if (file_.commit()) return true;
    connection_op::set_write_error(file_.error());
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"ReplaceFile('%s') with error(%d)", wide(file_.target()),
                      static_cast<int>(platform::win32_from_errno(file_.error())));
    return false;
  }

 private:
  platform::durable_file file_;
};
}  // namespace

std::unique_ptr<staged_file> local_connection_op::stage_file(const std::wstring& path, std::string bytes) {
  set_write_error(0);
  fs::path full = confined(*this, path);
  if (full.empty()) return {};
  auto staged = std::make_unique<staged_local_file>(full);
  if (!staged->stage(bytes)) {
    // Taken before the return below destroys the staged file that holds the error.
    set_write_error(staged->error());
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' cannot be written.", wide(full));
    return {};
  }
  return staged;
}

namespace {
// A block written beside its folder's files, whole or as it arrives, and
// flushed; commit_as renames it into place and flushes the folder (shared
// with the other writers of the folder).
class local_block_file : public growing_block {
  // Early writeback starts no lower than this offset.
  static constexpr std::uint64_t first_page = 4096;

 public:
  local_block_file(const local_connection_op& op, const fs::path& near) : op_(op), file_(near, {{}, private_file}) {}
  bool is_open() const { return file_.is_open(); }
  bool stage(image_block& block) {
    const std::string_view data = block.stored();
    // A whole block takes the same two steps as a growing one, with all its data in a single write
    // at 0.
    return write_data(0, data) && finish(block, static_cast<std::uint32_t>(data.size()));
  }
  int error() const { return file_.error(); }
  bool write_data(std::uint64_t at, std::string_view bytes) override {
    // Callers count from the start of the stored data; in the file it follows the head, so data at
    // 0 lands at head_size.
    const std::uint64_t offset = image_block::head_size + at;
    if (!file_.write_at(offset, bytes.data(), bytes.size())) return false;
    // Not the first page, which the head is written into last.
    const std::uint64_t from = std::max<std::uint64_t>(offset, first_page), to = offset + bytes.size();
    // Bytes at offsets 1000 to 3000 give from 4096 and to 3000, so nothing is started; 1000 to
    // 10000 starts 5904 bytes at 4096. The test also keeps the unsigned difference from wrapping.
    if (to > from) file_.start_writeback(from, to - from);
    return true;
  }
  bool finish(const image_block& block, std::uint32_t stored) override {
    // The head depends on the stored length, which is known only now; hence data first and head
    // afterwards.
    const std::string head = block.head(stored), tail = block.tail();
    // Widened before the addition, so that a length near the 32-bit limit does not wrap.
    const std::uint64_t end = image_block::head_size + std::uint64_t{stored};
    if (!file_.write_at(0, head.data(), head.size()) || !file_.write_at(end, tail.data(), tail.size())) return false;
    // Data written past the end before (the block took another form).
    if (file_.size() > end + tail.size() && !file_.truncate(end + tail.size())) return false;
    // Flushed after the truncation, so that the final length reaches the disk together with the
    // contents.
    return file_.flush();
  }
  bool commit_as(const std::wstring& path) override {
    connection_op::set_write_error(0);
    fs::path full = confined(op_, path);
    // The block lies in the folder it was staged for, and commit only renames within that folder;
    // a path in another one is refused with the write error left at 0.
    if (full.empty() || full.parent_path() != file_.target().parent_path()) return false;
    file_.retarget(full);
    if (file_.commit()) return true;
    connection_op::set_write_error(file_.error());
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"ReplaceFile('%s') with error(%d)", wide(full),
                      static_cast<int>(platform::win32_from_errno(file_.error())));
    return false;
  }

 private:
  // Held by plain reference, because commit_as checks the final path through it: the connection
  // has to outlive the block.
  const local_connection_op& op_;
  platform::durable_file file_;
};
}  // namespace

std::unique_ptr<staged_block> local_connection_op::stage_block(const std::wstring& near, image_block& block) {
  set_write_error(0);
  // Only the folder of near matters here; the final path gets its own check in commit_as.
  fs::path full = confined(*this, near);
  if (full.empty()) return {};
  auto staged = std::make_unique<local_block_file>(*this, full);
  if (!staged->stage(block)) {
    set_write_error(staged->error());
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"A block for '%s' cannot be written.", wide(full));
    return {};
  }
  return staged;
}

std::unique_ptr<growing_block> local_connection_op::grow_block(const std::wstring& near) {
  set_write_error(0);
  fs::path full = confined(*this, near);
  if (full.empty()) return {};
  auto growing = std::make_unique<local_block_file>(*this, full);
  // Nothing has been written yet, so only the opening can fail here; later failures show in
  // write_data and finish.
  if (!growing->is_open()) {
    set_write_error(growing->error());
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"A block for '%s' cannot be written.", wide(full));
    return {};
  }
  return growing;
}

std::shared_ptr<tessel::windows::lock_able_ex> local_connection_op::get_lock(const std::wstring& path,
                                                                               const std::string& owner) {
  fs::path p = confined(*this, path);
  // A refused path gives an empty pointer, which the caller has to test before locking.
  if (p.empty()) return {};
  auto lock = std::make_shared<tessel::windows::file_lock_ex>(wide(p), owner);
  tie_to_stop(*lock);
  return lock;
}

bool local_connection_op::is_buffer_free() {
  // Asks the file system that holds the root; this form of space() raises when the root cannot be
  // queried.
  fs::space_info space = fs::space(full_path(L""));
  // The comparison is strict: with a limit of 2147483648, exactly that many bytes available is not
  // enough.
  if (min_free_space_ < space.available) return true;
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Available space %llu bytes < %llu bytes",
                    static_cast<unsigned long long>(space.available), static_cast<unsigned long long>(min_free_space_));
  return false;
}

bool local_connection_op::is_buffer_free(const std::wstring& path) {
  (void)path;
  return is_buffer_free();
}

std::shared_ptr<connection_op> local_connection_op::clone() {
  // The copy starts with an empty stop_signal, so receivers have to be connected to it anew,
  // before it hands out locks.
  auto copy = std::make_shared<local_connection_op>(settings(), root_);
  // Carried over, since the constructor sets its own default and this connection's limit may
  // differ from it.
  copy->min_free_space_ = min_free_space_;
  return copy;
}

}  // namespace server
