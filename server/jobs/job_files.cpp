#include "server/jobs/job_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "tessel/common/json_parser.hpp"
#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/protected_data.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;

namespace job_files {

namespace {

fs::path with_suffix(const fs::path& p, const char* suffix) {
  fs::path r = p;
  r += suffix;
  return r;
}

}  // namespace

bool flush_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"CreateFileW(%s) with error(%d)", tessel::from_utf8(path.string()),
                      static_cast<int>(platform::win32_from_errno(errno)));
    return false;
  }
  if (::fsync(fd) != 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_INFO, L"FlushFileBuffers(%s) with error(%d)",
                      tessel::from_utf8(path.string()), static_cast<int>(platform::win32_from_errno(errno)));
    ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

bool flush_volume(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    platform::set_last_error_from_errno();
    return false;
  }
  bool ok = ::syncfs(fd) == 0;
  if (!ok) platform::set_last_error_from_errno();
  ::close(fd);
  return ok;
}

bool write_archive(const fs::path& path, const std::string& entry, const std::string& text) {
  std::error_code ec;
  fs::remove(with_suffix(path, ".tmp"), ec);
  std::stringstream packed;
  {
    auto z = tessel::archive::zip::create(packed);
    if (!z || !z->add_data(entry, text) || !z->close()) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot pack %s.", tessel::from_utf8(path.string()));
      return false;
    }
  }
  bool existed = fs::exists(path, ec);
  platform::replace_options options;
  // The file may carry protected credentials: its owner alone reads it.
  options.permissions = 0600;
  if (existed) options.backup = with_suffix(path, ".backup");
  platform::durable_file file(path, options);
  if (file.write(packed.str()) && file.commit()) return true;
  int err = file.error();
  if (existed)
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"ReplaceFile('%s', '%s') with error(%d)",
                      tessel::from_utf8(path.string()), tessel::from_utf8(with_suffix(path, ".tmp").string()),
                      static_cast<int>(platform::win32_from_errno(err)));
  else
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"MoveFileEx('%s', '%s') with error(%d)",
                      tessel::from_utf8(with_suffix(path, ".tmp").string()), tessel::from_utf8(path.string()),
                      static_cast<int>(platform::win32_from_errno(err)));
  return false;
}

bool is_archive(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  return tessel::archive::unzip::open(path) != nullptr;
}

std::optional<std::string> extract_entry(const fs::path& archive, const std::string& entry, const fs::path& tmp_path) {
  std::error_code ec;
  if (!fs::is_regular_file(archive, ec)) return std::nullopt;
  auto u = tessel::archive::unzip::open(archive);
  if (!u) return std::nullopt;
  fs::remove(tmp_path, ec);
  if (!u->contains(entry) || !u->extract(entry, tmp_path.string())) return std::nullopt;
  std::string text;
  if (!tessel::windows::read_binary_file(platform::wide_name(tmp_path), text)) return std::nullopt;
  return text;
}

void log_current_exception(const wchar_t* prefix, const std::wstring& path) {
  std::wstring text;
  try {
    throw;
  } catch (const std::exception&) {
    text = prefix + tessel::get_diagnostic_message(std::current_exception());
  } catch (const boost::exception&) {
    text = prefix + tessel::get_diagnostic_message(std::current_exception());
  } catch (...) {
    text = L"Unknown exception";
  }
  if (path.empty())
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", text);
  else
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s (%s)", text, path);
}

std::string to_json(const boost::property_tree::ptree& tree) {
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

boost::property_tree::ptree from_json(const std::string& text) {
  std::istringstream in(text);
  boost::property_tree::ptree tree;
  boost::property_tree::read_json(in, tree);
  return tree;
}

}  // namespace job_files

namespace {

bool keeps_credentials(const cloud::quill::connection& c) {
  return c.type == cloud::quill::folder_type::WEBDAV || c.type == cloud::quill::folder_type::WEBDAV_EX;
}

// Fields of secret type are read and written as their plain strings: their
// stream form is the mask.
template <class F>
void each_credential(cloud::quill::remote_folder& r, F&& f) {
  f(r.username);
  f(static_cast<std::string&>(r.password));
  f(r.proxy_username);
  f(static_cast<std::string&>(r.proxy_password));
}

}  // namespace

void protect_connection(cloud::quill::connection& c) {
  bool keep = keeps_credentials(c);
  each_credential(c.detail.remote, [&](std::string& s) { s = keep ? tessel::windows::protect_text(s) : std::string(); });
}

void unprotect_connection(cloud::quill::connection& c) {
  if (!keeps_credentials(c)) return;
  each_credential(c.detail.remote, [](std::string& s) { s = tessel::windows::unprotect_text(s); });
}

void protect_cascading_connections(cloud::quill::cascading& c) {
  protect_connection(c.conn);
  for (auto& [name, branch] : c.branches) protect_cascading_connections(branch);
}

void unprotect_cascading_connections(cloud::quill::cascading& c) {
  unprotect_connection(c.conn);
  for (auto& [name, branch] : c.branches) unprotect_cascading_connections(branch);
}

}  // namespace server
