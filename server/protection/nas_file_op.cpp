#include "server/protection/nas_file_op.hpp"

#include <algorithm>

#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::trace_log;

namespace {

bool is_missing(platform::DWORD rc) {
  return rc == platform::ERROR_FILE_NOT_FOUND || rc == platform::ERROR_PATH_NOT_FOUND;
}

std::shared_ptr<file_record> info_of(const std::string& path, const platform::share_entry& e) {
  auto f = std::make_shared<file_record>();
  f->path = path;
  f->type = e.folder ? 1 : 0;
  f->size = e.folder ? 0 : e.size;
  f->created = e.created;
  f->modified = e.modified;
  return f;
}

std::string join(const std::string& parent, const std::string& name) {
  return parent.empty() ? name : parent + "\\" + name;
}

// A reader over a share file; reads only.
class share_file_rw : public disk::universal_rw {
 public:
  share_file_rw(std::unique_ptr<platform::share_file> file, std::wstring path)
      : file_(std::move(file)), path_(std::move(path)) {}
  std::wstring path() const override { return path_; }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) override {
    platform::DWORD rc = file_->read(offset, buffer, length, bytes_read);
    if (rc != platform::NO_ERROR) platform::SetLastError(rc);
    return rc == platform::NO_ERROR;
  }
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t& bytes_written) override {
    bytes_written = 0;
    platform::SetLastError(platform::ERROR_ACCESS_DENIED);
    return false;
  }
  bool read_sectors(std::uint64_t first, std::uint32_t count, void* buffer, std::uint32_t& sectors_read) override {
    std::uint32_t n = 0;
    bool ok = read(first * sector_size(), count * sector_size(), buffer, n);
    sectors_read = n / sector_size();
    return ok;
  }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t& sectors_written) override {
    sectors_written = 0;
    return false;
  }
  std::shared_ptr<universal_rw> clone() override { return nullptr; }

 private:
  std::unique_ptr<platform::share_file> file_;
  std::wstring path_;
};

}  // namespace

std::wstring share_root_path(const std::string& path) {
  std::string root;
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (path.compare(i, 2, ":/") == 0) {
      root += '\\';
      ++i;
    } else {
      root += path[i];
    }
  }
  if (root.empty() || root[0] != '\\') root = "\\\\" + root;
  return platform::utf8_to_wide(root);
}

share_logon logon_share(const cloud::quill::remote_folder& remote) {
  share_logon logon;
  logon.root_path = share_root_path(remote.path);
  std::wstring user = platform::utf8_to_wide(remote.username);
  if (user.find(L'@') == std::wstring::npos) user = L"localhost\\" + user;
  tessel::windows::protected_data protected_user(user);
  tessel::windows::protected_data protected_password(platform::utf8_to_wide(remote.password));
  logon.connection =
      tessel::windows::wnet_connection::connect(logon.root_path, protected_user, protected_password, true, L"");
  return logon;
}

nas_file_op::nas_file_op(const cloud::quill::reading_job_create_detail& d) : detail(d) {}

nas_file_op::~nas_file_op() {
  files.reset();
  connection.reset();
}

bool nas_file_op::connect() {
  auto logon = logon_share(detail.data_source.detail.remote);
  root_path = logon.root_path;
  connection = logon.connection;
  if (!connection) return false;
  platform::DWORD rc = platform::NO_ERROR;
  files = platform::share_root::open(root_path, rc);
  if (!files) {
    trace_log(1, L"Cannot reach the files of %s : Error: %d", root_path, static_cast<int>(rc));
    connection.reset();
    return false;
  }
  return true;
}

bool nas_file_op::is_reachable() {
  if (!connection || !files) return false;
  if (detail.data_source.detail.remote.path.find(":/") != std::string::npos) {
    platform::share_entry e;
    return files->stat("", e) == platform::NO_ERROR;
  }
  return !connection->get_shares().empty();
}

void nas_file_op::list_folder(const std::string& relative, std::vector<std::uint64_t>& ancestors,
                              std::vector<std::shared_ptr<file_record>>& out, std::vector<std::string>& unreadable,
                              bool selected) {
  std::vector<platform::share_entry> entries;
  platform::DWORD rc = files->list(relative, entries);
  if (rc != platform::NO_ERROR && selected)
    throw share_listing_error("cannot list " + relative + ": error " + std::to_string(rc));
  if (rc != platform::NO_ERROR) {
    trace_log(2, L"Cannot read the folder %S : Error: %d", relative, static_cast<int>(rc));
    unreadable.push_back(relative);
    return;
  }
  for (const auto& e : entries) {
    // A link or reparse point may lead anywhere, an ancestor included.
    if (e.link) continue;
    std::string path = join(relative, e.name);
    if (e.folder && e.file_id != 0 &&
        std::find(ancestors.begin(), ancestors.end(), e.file_id) != ancestors.end()) {
      trace_log(2, L"Skipped %S: it leads back to a folder above it", path);
      continue;
    }
    out.push_back(info_of(path, e));
    if (e.folder) {
      ancestors.push_back(e.file_id);
      list_folder(path, ancestors, out, unreadable, false);
      ancestors.pop_back();
    }
  }
}

std::vector<std::shared_ptr<file_record>> nas_file_op::list_files(std::vector<std::string>* unreadable_out) {
  std::vector<std::shared_ptr<file_record>> out;
  std::vector<std::string> unreadable;
  if (!files) throw share_listing_error("not connected");
  const auto& remote = detail.data_source.detail.remote;
  std::vector<std::string> selected;
  if (remote.paths.empty() && remote.username.empty() && remote.path.find(":/") != std::string::npos)
    selected.push_back("");
  else
    selected = remote.paths;

  std::vector<std::string> folders_added;
  auto add_folder = [&](const std::string& path) {
    if (std::find(folders_added.begin(), folders_added.end(), path) != folders_added.end()) return;
    folders_added.push_back(path);
    auto f = std::make_shared<file_record>();
    f->path = path;
    f->type = 1;
    out.push_back(f);
  };

  for (const auto& selection : selected) {
    std::vector<std::string> parts;
    if (!platform::share_path_components(selection, parts)) {
      trace_log(1, L"Refused the selected path %S: it would leave the share", selection);
      continue;
    }
    if (parts.empty() && !selection.empty()) continue;
    std::string path;
    for (const auto& p : parts) path = join(path, p);
    platform::share_entry entry;
    platform::DWORD rc = files->stat(path, entry);
    if (rc != platform::NO_ERROR && !is_missing(rc))
      throw share_listing_error("cannot query " + path + ": error " + std::to_string(rc));
    bool folder = rc == platform::NO_ERROR && entry.folder;
    std::vector<std::uint64_t> ancestors;
    std::string chain;
    std::size_t chain_length = (parts.size() >= 2 && !folder) ? parts.size() - 1 : parts.size();
    for (std::size_t i = 0; i < chain_length; ++i) {
      chain = join(chain, parts[i]);
      platform::share_entry above;
      if (files->stat(chain, above) == platform::NO_ERROR) ancestors.push_back(above.file_id);
      add_folder(chain);
    }
    if (chain_length < parts.size()) {
      if (auto f = get_file_info(path)) out.push_back(f);
      continue;
    }
    if (rc != platform::NO_ERROR) continue;
    if (path.empty()) ancestors.push_back(entry.file_id);
    list_folder(path, ancestors, out, unreadable, true);
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a->path.size() < b->path.size(); });
  if (unreadable_out) *unreadable_out = std::move(unreadable);
  return out;
}

std::shared_ptr<file_record> nas_file_op::get_file_info(const std::string& relative) {
  if (!files) return nullptr;
  platform::share_entry e;
  platform::DWORD rc = files->stat(relative, e);
  if (is_missing(rc)) return nullptr;
  if (rc != platform::NO_ERROR) {
    trace_log(1, L"Cannot query %S : Error: %d", relative, static_cast<int>(rc));
    return nullptr;
  }
  std::vector<std::string> parts;
  platform::share_path_components(relative, parts);
  std::string path;
  for (const auto& p : parts) path = join(path, p);
  return info_of(path, e);
}

std::shared_ptr<disk::universal_rw> nas_file_op::open_file(const std::string& relative) {
  if (!files) return nullptr;
  std::unique_ptr<platform::share_file> f;
  platform::DWORD rc = files->open_file(relative, f);
  if (rc != platform::NO_ERROR) {
    if (!is_missing(rc)) trace_log(1, L"Cannot open %S : Error: %d", relative, static_cast<int>(rc));
    return nullptr;
  }
  return std::make_shared<share_file_rw>(std::move(f), root_path + L"\\" + platform::utf8_to_wide(relative));
}

}  // namespace server
