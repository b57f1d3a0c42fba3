#include "server/protection/share_scan.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "platform/durable_file.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::trace_log;

namespace {

std::vector<std::string> components(const std::string& path, bool allow_drive) {
  std::string p = path;
  std::replace(p.begin(), p.end(), '/', '\\');
  if (allow_drive && p.size() >= 2 && p[1] == ':' && std::isalpha(static_cast<unsigned char>(p[0]))) p.erase(0, 2);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= p.size()) {
    std::size_t end = p.find('\\', start);
    std::string c = p.substr(start, end == std::string::npos ? std::string::npos : end - start);
    for (auto& ch : c) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (!c.empty()) out.push_back(std::move(c));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

bool below(const std::string& path, const std::string& folder) {
  return path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '\\';
}

}  // namespace

share_exclusions::share_exclusions(const std::set<std::string>& excluded_paths) {
  for (const auto& e : excluded_paths) {
    auto parts = components(e, true);
    if (!parts.empty()) excluded_.push_back(std::move(parts));
  }
}

bool share_exclusions::excludes(const std::string& relative_path) const {
  if (excluded_.empty()) return false;
  auto parts = components(relative_path, false);
  for (const auto& e : excluded_)
    if (e.size() <= parts.size() && std::equal(e.begin(), e.end(), parts.begin())) return true;
  return false;
}

share_scan scan_share(nas_file_op& share, checksum_db* main, const std::filesystem::path& snapshot_path,
                      const share_exclusions& exclusions) {
  share_scan scan;
  checksum_db::file_infos previous;
  if (main) {
    if (!main->get_file_infos(previous)) {
      scan.error = "The records of the last pass cannot be read.";
      return scan;
    }
    scan.may_checksum_verify = false;
  }

  std::vector<std::shared_ptr<file_record>> listed;
  std::vector<std::string> unreadable;
  try {
    listed = share.list_files(&unreadable);
  } catch (const std::exception& e) {
    scan.error = e.what();
    return scan;
  }

  scan.snapshot = checksum_db::open(snapshot_path.string());
  if (!scan.snapshot) {
    scan.outcome = scan_outcome::not_ready;
    return scan;
  }

  std::size_t entries = listed.size();
  for (const auto& f : listed) {
    if (exclusions.excludes(f->path)) continue;
    auto it = previous.find(f->path);
    if (it != previous.end() && it->second->type == f->type &&
        (f->type == 1 || (it->second->modified == f->modified && it->second->size == f->size))) {
      f->progress = static_cast<std::int64_t>(f->size);
      if (!scan.snapshot->insert_file_info(*f)) {
        scan.error = "Cannot store the record of " + f->path;
        scan.outcome = scan_outcome::failed;
        return scan;
      }
      continue;
    }
    if (it != previous.end() && it->second->type == f->type) scan.may_checksum_verify = true;
    if (!scan.snapshot->insert_file_info(*f)) {
      scan.error = "Cannot store the record of " + f->path;
      scan.outcome = scan_outcome::failed;
      return scan;
    }
    scan.changed = true;
  }

  // What sits below a folder that could not be read is not known to be
  // gone: its records stay as the last pass left them.
  for (const auto& folder : unreadable) {
    for (const auto& [path, record] : previous) {
      if (!below(path, folder) || exclusions.excludes(path)) continue;
      file_record kept = *record;
      kept.id = -1;
      if (scan.snapshot->insert_file_info(kept)) ++entries;
    }
    trace_log(2, L"The folder %S could not be read; its earlier records are kept.", folder);
    scan.carried_folders.push_back(folder);
  }
  scan.snapshot->flush();

  if (listed.empty()) {
    if (previous.empty()) {
      drop_snapshot_database(scan.snapshot, snapshot_path);
      scan.outcome = scan_outcome::empty;
    } else {
      scan.outcome = scan_outcome::empty_listing;
    }
    return scan;
  }
  if (scan.changed || entries < previous.size()) {
    scan.outcome = scan_outcome::pass;
    return scan;
  }
  drop_snapshot_database(scan.snapshot, snapshot_path);
  scan.outcome = scan_outcome::unchanged;
  return scan;
}

bool commit_snapshot_database(std::shared_ptr<checksum_db>& main, std::shared_ptr<checksum_db>& snapshot,
                              const std::filesystem::path& main_path, const std::filesystem::path& snapshot_path) {
  // A write through a handle left open on the old file would be lost.
  if (main) main->close();
  main.reset();
  if (snapshot) snapshot->close();
  snapshot.reset();
  std::error_code ec;
  if (!std::filesystem::exists(snapshot_path, ec)) return false;
  int fd = ::open(snapshot_path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool flushed = ::fsync(fd) == 0;
  ::close(fd);
  if (!flushed) {
    trace_log(1, L"Cannot flush %S", snapshot_path.string());
    return false;
  }
  if (::rename(snapshot_path.c_str(), main_path.c_str()) != 0) {
    trace_log(1, L"MoveFileEx('%S', '%S') with error(%d)", snapshot_path.string(), main_path.string(), errno);
    return false;
  }
  return platform::flush_folder_entries(main_path.parent_path());
}

void drop_snapshot_database(std::shared_ptr<checksum_db>& snapshot, const std::filesystem::path& snapshot_path) {
  if (snapshot) snapshot->close();
  snapshot.reset();
  std::error_code ec;
  std::filesystem::remove(snapshot_path, ec);
  std::filesystem::remove(snapshot_path.string() + "-journal", ec);
}

std::string source_text(const cloud::quill::remote_folder& remote) {
  std::string selection;
  for (const auto& p : remote.paths) selection += (selection.empty() ? "" : ",") + p;
  return remote.path + "( " + selection + " )";
}

std::uint64_t protection_size(const checksum_db::file_infos& files, checksum_db* main, image_missing_files& missing) {
  std::uint64_t size = 0;
  for (const auto& [path, f] : files)
    if (f->type == 0 && f->progress != static_cast<std::int64_t>(f->size)) size += f->size;
  missing.files.clear();
  checksum_db::file_infos previous;
  if (main && main->get_file_infos(previous)) {
    for (const auto& [path, f] : previous)
      if (!files.count(path)) missing.files.push_back(path);
    std::ostringstream out;
    if (missing.save(out)) size += out.str().size();
  }
  return size;
}

cloud::quill::disks_checksums checksum_request(const checksum_db::file_infos& files, std::int32_t block_mib,
                                               std::uint64_t& bytes) {
  const std::uint64_t block = static_cast<std::uint64_t>(block_mib > 0 ? block_mib : 16) << 20;
  cloud::quill::disks_checksums request;
  bytes = 0;
  for (const auto& [path, f] : files) {
    auto& pieces = request.checksums[path];
    if (f->size == 0 || f->progress == static_cast<std::int64_t>(f->size)) continue;
    for (std::uint64_t start = 0; start < f->size; start += block) {
      cloud::quill::data_checksum c;
      c.start = static_cast<std::int64_t>(start);
      c.length = static_cast<std::int32_t>(std::min(block, f->size - start));
      bytes += static_cast<std::uint64_t>(c.length);
      pieces.push_back(c);
    }
  }
  return request;
}

void apply_checksums(checksum_db::file_infos& files, const cloud::quill::disks_checksums& answer) {
  for (const auto& [name, list] : answer.checksums) {
    std::string path = name;
    std::replace(path.begin(), path.end(), '/', '\\');
    auto it = files.find(path);
    if (it == files.end()) continue;
    auto& checksums = it->second->checksums;
    checksums.clear();
    for (const auto& c : list) {
      if (c.start < 0 || c.length <= 0) continue;
      checksums[static_cast<std::uint64_t>(c.start)] = std::make_shared<chunk_checksum>(
          chunk_checksum{static_cast<std::uint64_t>(c.start), static_cast<std::uint32_t>(c.length), c.checksum});
    }
  }
}

}  // namespace server
