#include "bmr/program/bmr_job.hpp"

#include <algorithm>
#include <istream>
#include <streambuf>

#include "bmr/program/winpe_service_handler.hpp"
#include "common/webdav/http_client.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/process.hpp"
#include "platform/host_path.hpp"

namespace bmr {

using tessel::from_utf8;
using tessel::trace_log;

namespace {

// What an unpacked package must leave free on the kit disk (the program's
// logs, its jobs and the recovery's own files need room beside it).
constexpr std::uint64_t kit_free_space = 128ull << 20;

// What a package may unpack to, at most, for each byte of it: far above
// what drivers and tools compress to, far below what a crafted archive
// expands to.
constexpr std::uint64_t most_unpacked_per_byte = 100;

// A read-only, seekable stream over bytes held elsewhere (the downloaded
// package is read in place, never copied).
class view_buffer : public std::streambuf {
 public:
  view_buffer(const char* data, std::size_t size) {
    char* p = const_cast<char*>(data);
    setg(p, p, p + size);
  }

 protected:
  pos_type seekoff(off_type off, std::ios_base::seekdir dir, std::ios_base::openmode) override {
    off_type base = dir == std::ios_base::beg ? 0 : dir == std::ios_base::cur ? gptr() - eback() : egptr() - eback();
    return seekpos(pos_type(base + off), std::ios_base::in);
  }
  pos_type seekpos(pos_type pos, std::ios_base::openmode) override {
    if (pos < 0 || pos > egptr() - eback()) return pos_type(off_type(-1));
    setg(eback(), eback() + static_cast<off_type>(pos), egptr());
    return pos;
  }
};

}  // namespace

bool is_feature_name(const std::string& name) {
  if (name.size() != 32) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::filesystem::path packages_folder() {
  const std::wstring root = tessel::windows::get_environment_variable(L"DAVROOT");
  if (root.empty()) return platform::program_folder();
  return platform::host_path(root);
}

bmr_job::bmr_job(winpe_service_handler* handler, std::set<std::string> urls, std::string feature, int operation)
    : tessel::job(from_utf8(feature), L""),
      urls_(std::move(urls)),
      feature_(std::move(feature)),
      operation_(operation),
      handler_(handler) {}

void bmr_job::execute() {
  // The handler admits only package names; a job made elsewhere is held to
  // the same rule before its name becomes a path.
  if (!is_feature_name(feature_)) return;
  const auto folder = packages_folder() / feature_;
  if (operation_ == 1) install_package(folder);
  else if (operation_ == 2) remove_package(folder);
}

void remove_folder_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (!ec) return;
  tessel::windows::process::start(L"cmd.exe /c rd /s /q " + tessel::windows::process::quote_argument(platform::wide_name(folder)));
}

void bmr_job::install_package(const std::filesystem::path& folder) {
  trace_log(-1, L"Enter(%s).", id.c_str());
  if (!feature_.empty()) {
    try {
      for (const auto& url : urls_) {
        if (url.empty()) continue;
        std::string body;
        long status = 0;
        common::http_client client;
        // Only web addresses; encrypted ones are verified.
        client.set_web_only(true);
        const CURLcode rc = client.get(url, "", "", status, body);
        if (rc != CURLE_OK || status != 200) {
          trace_log(2, L"Cannot download package(%s) from (%s).", id.c_str(),
                    from_utf8(common::redact_url(url)).c_str());
          continue;
        }
        if (tessel::md5_hex(body) != feature_) {
          trace_log(1, L"Cannot match package(%s) checksum.", id.c_str());
          continue;
        }
        view_buffer buffer(body.data(), body.size());
        std::istream stream(&buffer);
        auto archive = tessel::archive::unzip::open(stream);
        if (!archive) {
          trace_log(1, L"Cannot open package(%s).", id.c_str());
          break;
        }
        trace_log(-1, L"Decompress package(%s).", id.c_str());
        remove_folder_tree(folder);
        std::vector<std::filesystem::path> paths;
        // The packages' folder is made on the first package.
        std::error_code made;
        std::filesystem::create_directories(folder.parent_path(), made);
        // Unpacked within what the kit disk can give and still keep free, and
        // within a multiple of the package's own size.
        std::error_code space_error;
        const auto space = std::filesystem::space(folder.parent_path(), space_error);
        const std::uint64_t room = std::min<std::uint64_t>(
            space_error || space.available <= kit_free_space ? 0 : space.available - kit_free_space,
            static_cast<std::uint64_t>(body.size()) * most_unpacked_per_byte);
        if (!archive->extract_all(folder, paths, room)) {
          trace_log(1, L"Cannot decompress package(%s).", id.c_str());
          break;
        }
        std::error_code ec;
        if (std::filesystem::exists(folder / "run.cmd", ec)) {
          const auto result = tessel::windows::process::run_logged(
              tessel::windows::process::quote_argument(platform::wide_name(folder / "run.cmd")), UINT64_MAX);
          trace_log(-1, L"run.cmd result : %s", result.output.c_str());
        }
        handler_->set_feature_running(feature_, 1);
        break;
      }
    } catch (const std::exception& e) {
      trace_log(1, L"%S", e.what());
    } catch (...) {
      trace_log(1, L"Unknown exception");
    }
  }
  trace_log(-1, L"Exit(%s)", id.c_str());
}

void bmr_job::remove_package(const std::filesystem::path& folder) {
  std::error_code ec;
  if (std::filesystem::exists(folder / "remove.cmd", ec)) {
    const auto result = tessel::windows::process::run_logged(
        tessel::windows::process::quote_argument(platform::wide_name(folder / "remove.cmd")), UINT64_MAX);
    trace_log(-1, L"remove.cmd result : %s", result.output.c_str());
  }
  remove_folder_tree(folder);
  handler_->set_feature_running(feature_, 2);
  trace_log(-1, L"Exit(%s)", id.c_str());
}

}  // namespace bmr
