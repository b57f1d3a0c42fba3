#include "common/services/xray_archive.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "platform/host_path.hpp"

namespace cloud::quill {

namespace fs = std::filesystem;
using tessel::trace_log;

namespace {

fs::path folder() { return platform::host_path(tessel::windows::get_module_folder()); }

const std::vector<fs::path> job_filters = {"*.backup", "*.chk", "*.tmp"};

std::string finish(tessel::archive::zip& zip, std::stringstream& stream, bool added) {
  if (!zip.close() || !added) return {};
  std::string out = stream.str();
  trace_log(4, L"take_xray, working dir: %s, return data length:%d", platform::wide_name(folder()).c_str(),
            static_cast<int>(out.size()));
  return out;
}

}  // namespace

void export_event_logs(xray_exports which) { export_event_logs(which, folder() / "logs"); }

void export_event_logs(xray_exports which, const fs::path& logs) {
  std::error_code ec;
  std::vector<const char*> stale = {"system.evtx", "application.evtx"};
  if (which == xray_exports::all_export_files) {
    stale.push_back("system.txt");
    stale.push_back("application.txt");
  }
  for (const char* name : stale) fs::remove(logs / name, ec);
  const std::wstring query = L"\"*[System[TimeCreated[timediff(@SystemTime) <= 1296000000]]]\"";
  const std::pair<std::wstring, const char*> commands[] = {
      {L"wevtutil epl System  \"%\"", "system.evtx"},
      {L"wevtutil epl Application  \"%\"", "application.evtx"},
      {L"cmd.exe /C wevtutil qe System /q:" + query + L" /f:text > \"%\"", "system.txt"},
      {L"cmd.exe /C wevtutil qe Application /q:" + query + L" /f:text > \"%\"", "application.txt"},
  };
  for (const auto& [command, file] : commands) {
    std::wstring line = command;
    line.replace(line.find(L'%'), 1, platform::wide_name(logs / file));
    tessel::windows::process::run_logged(line, UINT64_MAX);
  }
}

std::string xray_archive() {
  std::stringstream stream;
  auto zip = tessel::archive::zip::create(stream);
  if (!zip) return {};
  bool logs = zip->add(folder() / "logs");
  bool jobs = zip->add_folder(folder() / "jobs", job_filters);
  return finish(*zip, stream, logs || jobs);
}

std::string job_xray_archive(const std::string& job_id) {
  std::stringstream stream;
  auto zip = tessel::archive::zip::create(stream);
  if (!zip) return {};
  bool added = zip->add(folder() / "logs");
  if (job_id.empty()) {
    added = zip->add_folder(folder() / "jobs", job_filters) || added;
  } else {
    for (const auto& entry : fs::directory_iterator(folder() / "jobs")) {
      if (!entry.is_regular_file()) continue;
      const auto extension = entry.path().extension().string();
      if (extension == ".backup" || extension == ".tmp") continue;
      const std::string stem = entry.path().stem().string();
      if (stem.rfind(job_id, 0) != 0 && stem != "removing") continue;
      std::ifstream in(entry.path(), std::ios::binary);
      std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (!data.empty() && zip->add_data("jobs/" + entry.path().filename().string(), data)) added = true;
    }
  }
  return finish(*zip, stream, added);
}

}  // namespace cloud::quill
