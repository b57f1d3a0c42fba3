#include "server/jobs/job_config.hpp"

#include "tessel/common/json_parser.hpp"
#include <filesystem>

#include "server/jobs/job_files.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/files.hpp"
#include "platform/host_path.hpp"

namespace server::job_config {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {
const char* const entry_name = ".txt";
}  // namespace

std::string document(const std::string& job_id, const std::string& create_text, const std::string& detail_text) {
  pt::ptree doc;
  doc.put("job_id", job_id);
  doc.put("create_job_detail", create_text);
  doc.put("job_detail", detail_text);
  return job_files::to_json(doc);
}

bool save(const std::wstring& path, const std::string& text, std::string& digest) {
  try {
    std::string d = tessel::md5_hex(text);
    if (d == digest) return true;
    if (!job_files::write_archive(platform::host_path(path), entry_name, text)) return false;
    // Only now: a failed write must not make the next identical save a no-op.
    digest = d;
    return true;
  } catch (...) {
    job_files::log_current_exception(L"can't output config info.");
  }
  return false;
}

std::optional<read_result> read(const std::wstring& path) {
  fs::path p = platform::host_path(path);
  fs::path tmp = platform::host_path(path + L".tmp");
  fs::path backup = platform::host_path(path + L".backup");
  std::error_code ec;
  try {
    read_result r;
    auto from_archive = [&](const fs::path& archive) -> bool {
      auto text = job_files::extract_entry(archive, entry_name, tmp);
      fs::remove(tmp, ec);
      if (!text) return false;
      r.document = job_files::from_json(*text);
      return true;
    };
    if (job_files::is_archive(p)) {
      if (!from_archive(p)) return std::nullopt;
    } else if (!fs::exists(backup, ec)) {
      std::string text;
      if (!tessel::windows::read_binary_file(path, text))
        BOOST_THROW_EXCEPTION(pt::json_parser_error("cannot open file", p.string(), 0));
      r.document = job_files::from_json(text);
    } else {
      if (!job_files::is_archive(backup) || !from_archive(backup)) return std::nullopt;
      r.from_backup = true;
    }
    return r;
  } catch (...) {
    job_files::log_current_exception(L"can't read config info.", path);
  }
  fs::remove(tmp, ec);
  return std::nullopt;
}

}  // namespace server::job_config
