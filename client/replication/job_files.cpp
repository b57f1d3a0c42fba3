#include "client/replication/job_files.hpp"

#include "platform/disks/device_io.hpp"
#include "platform/errors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <boost/date_time/posix_time/posix_time.hpp>
#include <fstream>
#include <sstream>

#include "idl/t_serialize_transport.hpp"
#include "platform/durable_file.hpp"
#include "platform/utf.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace client::replication {

namespace fs = std::filesystem;

boost::posix_time::ptime to_ptime(std::chrono::system_clock::time_point t) {
  using namespace boost::posix_time;
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return ptime(boost::gregorian::date(1970, 1, 1)) + microseconds(us);
}

std::string time_text(const boost::posix_time::ptime& t) { return boost::posix_time::to_simple_string(t); }

boost::posix_time::ptime parse_time(const std::string& text) {
  if (text.empty() || text == "not-a-date-time") return boost::posix_time::ptime();
  auto t = boost::posix_time::time_from_string(text);
  if (t.is_special()) throw std::invalid_argument("a time that does not parse: " + text);
  return t;
}

namespace {

bool zip_text(const std::string& entry, const std::string& text, std::string& archive) {
  std::stringstream stream(std::ios::in | std::ios::out | std::ios::binary);
  auto zip = tessel::archive::zip::create(stream);
  if (!zip || !zip->add_data(entry, text) || !zip->close()) return false;
  archive = stream.str();
  return !archive.empty();
}

}  // namespace

cloud::quill::create_client_job deserialize_create_client_job(const std::string& text) {
  return deserialize_from_string<cloud::quill::create_client_job>(text);
}

std::vector<std::string> read_string_array(const boost::property_tree::ptree& tree, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& child : tree.get_child(key)) out.push_back(child.second.data());
  return out;
}

namespace {
template <class F>
void each_credential(cloud::quill::create_client_job& job, F f) {
  for (auto& c : job.connections) {
    auto& r = c.detail.remote;
    const bool webdav =
        c.type == cloud::quill::folder_type::WEBDAV || c.type == cloud::quill::folder_type::WEBDAV_EX;
    for (std::string* s : {static_cast<std::string*>(&r.username), static_cast<std::string*>(&r.password),
                           static_cast<std::string*>(&r.proxy_username), static_cast<std::string*>(&r.proxy_password)})
      f(*s, webdav);
  }
}
}  // namespace

cloud::quill::create_client_job protect_credentials(const cloud::quill::create_client_job& job) {
  auto copy = job;
  each_credential(copy, [](std::string& s, bool webdav) {
    s = webdav ? tessel::windows::protect_text(s) : std::string();
  });
  return copy;
}

void unprotect_credentials(cloud::quill::create_client_job& job) {
  each_credential(job, [](std::string& s, bool webdav) {
    if (webdav) s = tessel::windows::unprotect_text(s);
  });
}

bool save_archive(const fs::path& path, const std::string& entry, const std::string& text, const fs::path& backup) {
  std::string archive;
  if (!zip_text(entry, text, archive)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot make the archive of %s", platform::wide_name(path));
    return false;
  }
  platform::replace_options options;
  options.backup = backup;
  // The configuration holds protected credentials: the owner's alone.
  options.permissions = 0600;
  if (!platform::replace_file_contents(path, archive, options)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"ReplaceFile('%s') with error(%d)", platform::wide_name(path), errno);
    return false;
  }
  return true;
}

bool read_archive(const fs::path& path, const std::string& entry, const fs::path& scratch, std::string& text) {
  auto unzip = tessel::archive::unzip::open(path);
  if (!unzip) return false;
  std::error_code ec;
  fs::remove(scratch, ec);
  if (!unzip->extract(entry, scratch.string())) {
    fs::remove(scratch, ec);
    return false;
  }
  std::ifstream in(scratch, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  in.close();
  fs::remove(scratch, ec);
  text = s.str();
  return true;
}

bool flush_file(const std::wstring& path) {
  // A disk or volume device ("\\.\C:", "\\?\Volume{...}") opens through the disk stand-in.
  if (path.rfind(L"\\\\.\\", 0) == 0 || path.rfind(L"\\\\?\\", 0) == 0) {
    namespace pd = platform::disks;
    auto h = pd::CreateFileW(path, pd::GENERIC_READ, pd::FILE_SHARE_READ | pd::FILE_SHARE_WRITE, pd::OPEN_EXISTING);
    if (h == pd::INVALID_HANDLE_VALUE) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"CreateFileW(%s) with error(%d)", path,
                        static_cast<int>(platform::GetLastError()));
      return false;
    }
    const bool ok = pd::FlushFileBuffers(h);
    if (!ok)
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"FlushFileBuffers(%s) with error(%d)", path,
                        static_cast<int>(platform::GetLastError()));
    pd::CloseHandle(h);
    return ok;
  }
  int fd = ::open(platform::host_path(path).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"CreateFileW(%s) with error(%d)", path, errno);
    return false;
  }
  bool ok = ::fsync(fd) == 0;
  if (!ok) trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"FlushFileBuffers(%s) with error(%d)", path, errno);
  ::close(fd);
  return ok;
}

std::int32_t get_https_port(bool registered) {
  if (!registered) return 443;
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return 443;
  auto& v = key[L"MgmtAddr"];
  if (!v.exists() || !v.is_string()) return 443;
  std::string text = v;
  // "[v6]:port", as the server accepts it, or "host:port".
  std::string port;
  if (!text.empty() && text.front() == '[') {
    auto close = text.find(']');
    if (close == std::string::npos) return 443;
    auto rest = tessel::split(text.substr(close + 1), ":");
    if (rest.size() != 1) return 443;
    port = rest.front();
  } else {
    // An IPv6 address without brackets names no port.
    if (std::count(text.begin(), text.end(), ':') > 1) return 443;
    auto items = tessel::split(text, ":");
    if (items.size() != 2) return 443;
    port = items[1];
  }
  return static_cast<std::int32_t>(std::atol(port.c_str()));
}

bool is_drive_root(const std::wstring& path) {
  if (path.size() < 2 || !std::iswalpha(path[0]) || path[1] != L':') return false;
  return path.size() == 2 || (path.size() == 3 && path[2] == L'\\');
}

}  // namespace client::replication
