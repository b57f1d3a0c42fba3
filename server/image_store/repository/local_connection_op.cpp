#include "server/image_store/repository/local_connection_op.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <streambuf>
#include <system_error>

#include "platform/errors.hpp"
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

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path out = p;
  out += suffix;
  return out;
}

// A path exists when its status is neither "not found" nor an error.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  fs::file_status st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

bool write_all(int fd, const char* data, std::size_t n) {
  while (n) {
    ssize_t w = ::write(fd, data, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

// Writes the pieces in order with as few system calls as it can.
bool write_pieces(int fd, std::initializer_list<std::string_view> pieces) {
  std::vector<iovec> iov;
  std::size_t total = 0;
  for (std::string_view p : pieces)
    if (!p.empty()) {
      iov.push_back({const_cast<char*>(p.data()), p.size()});
      total += p.size();
    }
  std::size_t done = 0;
  std::size_t first = 0;
  while (done < total) {
    ssize_t w = ::writev(fd, iov.data() + first, static_cast<int>(std::min<std::size_t>(iov.size() - first, IOV_MAX)));
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(w);
    std::size_t left = static_cast<std::size_t>(w);
    while (first < iov.size() && left >= iov[first].iov_len) left -= iov[first++].iov_len;
    if (first < iov.size()) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return true;
}

// An output stream buffer over a file descriptor; large writes go straight
// to the file.
class fd_streambuf : public std::streambuf {
 public:
  explicit fd_streambuf(int fd) : fd_(fd), buffer_(64 * 1024) { setp(buffer_.data(), buffer_.data() + buffer_.size()); }

 protected:
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    if (n >= static_cast<std::streamsize>(buffer_.size())) {
      if (sync() != 0 || !write_all(fd_, s, static_cast<std::size_t>(n))) return 0;
      return n;
    }
    return std::streambuf::xsputn(s, n);
  }
  int sync() override {
    std::size_t n = static_cast<std::size_t>(pptr() - pbase());
    if (n && !write_all(fd_, pbase(), n)) return -1;
    setp(buffer_.data(), buffer_.data() + buffer_.size());
    return 0;
  }
  // Records seek to offset 0 before they write: nothing is written yet.
  pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
    if (off == 0 && (dir == std::ios::beg || dir == std::ios::cur) && pptr() == pbase() &&
        ::lseek(fd_, 0, SEEK_CUR) == 0)
      return pos_type(0);
    return pos_type(off_type(-1));
  }
  pos_type seekpos(pos_type pos, std::ios::openmode which) override {
    return seekoff(off_type(pos), std::ios::beg, which);
  }

 private:
  int fd_;
  std::vector<char> buffer_;
};

bool flush_folder(const fs::path& file) {
  fs::path folder = file.has_parent_path() ? file.parent_path() : fs::path(".");
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// The entries of an image besides the one named exactly like it: its name
// followed by "." and more (journal, reader copies, side files, ".bk",
// ".tmp", ".lock"), or by "-" and a digit (block files).
bool is_image_entry(const std::string& entry, const std::string& name) {
  if (entry.size() < name.size() + 2 || entry.compare(0, name.size(), name) != 0) return false;
  char sep = entry[name.size()];
  char next = entry[name.size() + 1];
  return sep == '.' || (sep == '-' && next >= '0' && next <= '9');
}

}  // namespace

local_connection_op::local_connection_op(const cloud::quill::connection& settings, std::wstring root)
    : connection_op(settings), root_(std::move(root)) {
  min_free_space_ = tessel::windows::is_winpe() ? 134217728ull : 2147483648ull;
}

fs::path local_connection_op::full_path(const std::wstring& path) const {
  if (path.find(L'\0') != std::wstring::npos) return {};
  if (!path.empty() && (path[0] == L'/' || path[0] == L'\\')) return {};
  fs::path out = root_.empty() ? fs::path(".") : fs::path(platform::wide_to_utf8(root_));
  std::size_t at = 0;
  while (at <= path.size()) {
    std::size_t end = path.find_first_of(L"/\\", at);
    if (end == std::wstring::npos) end = path.size();
    std::wstring part = path.substr(at, end - at);
    at = end + 1;
    if (part.empty() || part == L".") continue;
    // No parent step, and no drive or stream form.
    if (part == L".." || part.find(L':') != std::wstring::npos) return {};
    out /= platform::wide_to_utf8(part);
  }
  return out;
}

namespace {
fs::path confined(const local_connection_op& op, const std::wstring& path) {
  fs::path p = op.full_path(path);
  if (p.empty()) trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' is outside the repository.", path);
  return p;
}
}  // namespace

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
  fs::path p = confined(*this, path);
  if (p.empty()) return false;
  try {
    if (!path_exists(p)) fs::create_directories(p);
    return true;
  } catch (const std::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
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
  if (name.empty()) return true;
  // An image name is one file name of the root.
  if (name.find_first_of(L"/\\:") != std::wstring::npos || name == L"." || name == L"..") {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"'%s' is not an image name.", name);
    return false;
  }
  fs::path root = full_path(L"");
  return remove_image(root, name);
}

bool local_connection_op::remove_image(const fs::path& folder, const std::wstring& name) {
  tessel::plain_trace_scope trace(L"local_connection_op::remove_image");
  std::string image = platform::wide_to_utf8(name);
  try {
    if (!path_exists(folder)) return true;
    std::vector<fs::directory_entry> entries;
    for (const auto& e : fs::directory_iterator(folder)) entries.push_back(e);
    for (const auto& e : entries) {
      std::string entry = e.path().filename().string();
      if (is_image_entry(entry, image)) {
        std::error_code ec;
        fs::remove_all(e.path(), ec);
        if (ec) return false;
      } else if (e.is_directory() && !e.is_symlink()) {
        if (!remove_image(e.path(), name)) return false;
      }
    }
    std::error_code ec;
    fs::remove_all(folder / image, ec);
    return !ec;
  } catch (const std::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
}

bool local_connection_op::exists(const std::wstring& path) {
  fs::path p = full_path(path);
  return !p.empty() && path_exists(p);
}

bool local_connection_op::read_file(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                                    const std::shared_ptr<connection_op>& replica) {
  tessel::plain_trace_scope trace(L"local_connection_op::read_file");
  fs::path p = confined(*this, path);
  if (p.empty()) return false;
  if (!path_exists(p)) {
    trace_log_located(TRACE_LOG_LEVEL_WARNING, L"%s doesnot exist.", wide(p));
    return false;
  }
  try {
    std::ifstream in;
    in.exceptions(std::ios::failbit | std::ios::badbit);
    in.open(p, std::ios::binary);
    if (replica && !replica->write_file(path, in)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to replicate to %s.", replica->root());
      return false;
    }
    in.exceptions(std::ios::badbit);
    bool ok = record.load(in);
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
  fs::path p = full_path(path);
  if (p.empty() || !path_exists(p)) return false;
  try {
    std::ifstream in(p, std::ios::binary);
    if (!in) return false;
    out << in.rdbuf();
    return true;
  } catch (const std::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
}

bool local_connection_op::read_file(const std::wstring& path, std::ifstream& in) {
  fs::path p = full_path(path);
  if (p.empty() || !path_exists(p)) return false;
  try {
    in = std::ifstream();
    in.exceptions(std::ios::badbit | std::ios::failbit | std::ios::eofbit);
    in.open(p, std::ios::binary);
    return in.is_open();
  } catch (...) {
    return false;
  }
}

template <class Writer>
bool local_connection_op::write_any(const std::wstring& path, content kind, Writer&& write) {
  tessel::plain_trace_scope trace(L"local_connection_op::write_file");
  fs::path full = confined(*this, path);
  if (full.empty()) return false;
  bool existed = path_exists(full);
  fs::path target = existed ? with_suffix(full, ".tmp") : full;
  bool ok = false;
  try {
    if (existed) ::unlink(target.c_str());
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ok = write(fd) && ::fsync(fd) == 0;
      ok = ::close(fd) == 0 && ok;
    }
    if (ok && existed) {
      fs::path backup = with_suffix(full, ".bk");
      if (kind == content::record_with_backup) {
        // The old file stays reachable as ".bk" until the new one is on disk.
        ::unlink(backup.c_str());
        if (::link(full.c_str(), backup.c_str()) != 0) kind = content::plain;
      }
      if (::rename(target.c_str(), full.c_str()) != 0) {
        int err = errno;
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"ReplaceFile('%s', '%s') with error(%d)", wide(full), wide(target),
                          static_cast<int>(platform::win32_from_errno(err)));
        ok = false;
      } else {
        ok = flush_folder(full);
        if (ok && kind == content::record_with_backup) ::unlink(backup.c_str());
      }
    } else if (ok) {
      ok = flush_folder(full);
    }
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    ok = false;
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(target, ec);
    if (ec)
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot remove '%s' : %s", wide(target), tessel::from_utf8(ec.message()));
  }
  return ok;
}

namespace {
template <class Save>
bool save_through_stream(int fd, Save&& save) {
  fd_streambuf buf(fd);
  std::ostream out(&buf);
  if (!save(out)) return false;
  out.flush();
  return static_cast<bool>(out);
}
}  // namespace

bool local_connection_op::write_file(const std::wstring& path, data_block& block) {
  return write_any(path, content::plain,
                   [&](int fd) { return save_through_stream(fd, [&](std::ostream& o) { return block.write(o); }); });
}

bool local_connection_op::write_file(const std::wstring& path, std::istream& in) {
  return write_any(path, content::plain, [&](int fd) {
    // Reading to the end sets the stream's end and fail states; a caller's
    // stream that raises on them is quiet here and raises again afterwards.
    std::ios::iostate mask = in.exceptions();
    in.exceptions(std::ios::goodbit);
    struct restore {
      std::istream& in;
      std::ios::iostate mask;
      ~restore() {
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
    if (length > 0) {
      in.seekg(0, std::ios::beg);
      std::vector<char> chunk(1 << 20);
      while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        std::streamsize n = in.gcount();
        if (n > 0 && !write_all(fd, chunk.data(), static_cast<std::size_t>(n))) return false;
        if (n <= 0) break;
      }
      in.clear();
      in.seekg(0, std::ios::end);
    }
    return true;
  });
}

bool local_connection_op::write_file(const std::wstring& path, image_block& block) {
  return write_any(path, content::plain, [&](int fd) {
    image_block::parts p = block.save_parts();
    return write_pieces(fd, {p.head, p.data, p.tail});
  });
}

bool local_connection_op::write_file(const std::wstring& path, imagex_base& record) {
  return write_any(path, content::record_with_backup,
                   [&](int fd) { return save_through_stream(fd, [&](std::ostream& o) { return record.save(o); }); });
}

std::shared_ptr<tessel::windows::lock_able_ex> local_connection_op::get_lock(const std::wstring& path,
                                                                               const std::string& owner) {
  fs::path p = confined(*this, path);
  if (p.empty()) return {};
  auto lock = std::make_shared<tessel::windows::file_lock_ex>(wide(p), owner);
  tie_to_stop(*lock);
  return lock;
}

bool local_connection_op::is_buffer_free() {
  fs::space_info space = fs::space(full_path(L""));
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
  auto copy = std::make_shared<local_connection_op>(settings(), root_);
  copy->min_free_space_ = min_free_space_;
  return copy;
}

}  // namespace server
