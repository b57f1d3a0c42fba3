#include "server/jobs/script_fetch.hpp"

#include <curl/curl.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "platform/errors.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server::scripts {

namespace fs = std::filesystem;

namespace {

// Largest script file accepted.
constexpr curl_off_t max_script_bytes = 256LL * 1024 * 1024;

size_t write_body(char* data, size_t size, size_t count, void* file) {
  return std::fwrite(data, size, count, static_cast<std::FILE*>(file)) * size;
}

}  // namespace

settings read_settings() {
  settings s;
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (key.open(L"Software\\Orvane")) {
    auto& plain = key[L"AllowPlainScriptDownload"];
    s.allow_plain = plain.exists() && plain.to_dword() == 1;
    auto& ca = key[L"ScriptCAFile"];
    if (ca.exists() && ca.is_string()) s.ca_file = tessel::to_utf8(static_cast<std::wstring>(ca));
    auto& timeout = key[L"ScriptTimeout"];
    if (timeout.exists() && timeout.to_dword() != 0) s.timeout_seconds = timeout.to_dword();
  }
  return s;
}

long download(const std::string& address, const std::wstring& target) {
  settings s = read_settings();
  std::FILE* file = std::fopen(tessel::to_utf8(target).c_str(), "wb");
  if (!file) return 0;
  long status = 0;
  CURL* curl = curl_easy_init();
  bool complete = false;
  if (curl) {
    curl_easy_setopt(curl, CURLOPT_URL, address.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, s.allow_plain ? "https,http" : "https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!s.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, s.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, max_script_bytes);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 30L);
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &write_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, file);
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    complete = rc == CURLE_OK;
    if (rc != CURLE_OK)
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Download of \"%s\": %s", tessel::from_utf8(address),
                        tessel::from_utf8(curl_easy_strerror(rc)));
    curl_easy_cleanup(curl);
  }
  bool written = std::fclose(file) == 0;
  return complete && written ? status : (status == 200 ? 0 : status);
}

bool download_first(const std::set<std::string>& addresses, const std::wstring& target, const std::wstring& what) {
  std::error_code ec;
  for (const auto& address : addresses) {
    if (address.empty()) continue;
    long status = download(address, target);
    if (status == 200) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Successfully download the %s file \"%s\"", what,
                        tessel::from_utf8(address));
      return true;
    }
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot download the %s file \"%s\" (%d)", what,
                      tessel::from_utf8(address), static_cast<int>(status));
    fs::remove(platform::host_path(target), ec);
  }
  return false;
}

run_outcome run_archive(const std::wstring& archive_path, bool unbounded) {
  run_outcome outcome;
  std::error_code ec;
  if (!fs::exists(platform::host_path(archive_path), ec)) return outcome;
  std::wstring folder;
  try {
    folder = tessel::windows::get_temp_folder_name(L"tmp");
    if (folder.empty()) return outcome;
    auto archive = tessel::archive::unzip::open(platform::host_path(archive_path));
    if (!archive) {
      fs::remove_all(platform::host_path(folder), ec);
      return outcome;
    }
    std::vector<fs::path> paths;
    if (!archive->extract_all(platform::host_path(folder), paths)) {
      // An entry that leaves the folder (or cannot be written) refuses the
      // whole archive: nothing of it runs.
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The script archive %s cannot be unpacked safely.",
                        archive_path);
      fs::remove_all(platform::host_path(folder), ec);
      return outcome;
    }
    fs::path command = platform::host_path(folder) / "run.cmd";
    if (fs::is_regular_file(command, ec)) {
      settings s = read_settings();
      std::wstring line = tessel::windows::process::make_command_line(L"/bin/sh", {platform::wide_name(command)});
      bool ok = tessel::windows::process::exec_console_application_with_timeout(
          line, outcome.output, unbounded ? UINT64_MAX : std::uint64_t(s.timeout_seconds));
      outcome.code = platform::GetLastError();
      outcome.result = ok ? run_result::succeeded : run_result::failed;
    } else {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"run.cmd doesnot exist.");
    }
    fs::remove_all(platform::host_path(folder), ec);
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    if (!folder.empty()) fs::remove_all(platform::host_path(folder), ec);
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    if (!folder.empty()) fs::remove_all(platform::host_path(folder), ec);
  }
  return outcome;
}

}  // namespace server::scripts
