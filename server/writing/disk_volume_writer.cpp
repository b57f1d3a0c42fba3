#include "server/writing/disk_volume_writer.hpp"

#include <algorithm>
#include <cstring>

#include <fstream>
#include <sstream>

#include "common/disk/disk_uri.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/durable_file.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/drive_letters.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace server {

namespace fs = std::filesystem;
using tessel::windows::storage;

namespace {

constexpr std::uint64_t filetime_of_1970 = 116444736000000000ull;
std::uint64_t filetime(std::uint64_t seconds) { return seconds ? seconds * 10000000ull + filetime_of_1970 : 0; }

constexpr std::uint32_t file_attribute_directory = 0x10;

bool is_folder(const platform::disks::volume_file& f) { return (f.attributes & file_attribute_directory) != 0; }

// The reader-writer the job sends a volume's records through.
class disk_volume_writer_rw final : public disk::universal_rw {
 public:
  disk_volume_writer_rw(std::wstring path, disk_volume_writer& writer) : path_(std::move(path)), writer_(writer) {}
  std::wstring path() const override { return path_; }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t, std::uint32_t, void*, std::uint32_t& n) override { return n = 0, false; }
  bool read(std::uint64_t, std::uint32_t, std::string&) override { return false; }
  bool write(std::uint64_t offset, const void* data, std::uint32_t length, std::uint32_t& written) override {
    written = 0;
    return writer_.write_record(static_cast<std::int64_t>(offset), data, length, written);
  }
  bool write(std::uint64_t, const std::string&, std::uint32_t& n) override { return n = 0, false; }
  bool read_sectors(std::uint64_t, std::uint32_t, void*, std::uint32_t& n) override { return n = 0, false; }
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t& n) override { return n = 0, false; }
  std::shared_ptr<universal_rw> clone() override { return std::make_shared<disk_volume_writer_rw>(path_, writer_); }
  std::uint32_t sector_size() const override { return 512; }

 private:
  std::wstring path_;
  disk_volume_writer& writer_;
};

// A file of the volume, read and written at byte offsets through the
// volume's file system.
class volume_file_rw final : public disk::universal_rw {
 public:
  volume_file_rw(std::shared_ptr<platform::disks::volume_files> volume, std::wstring volume_path, std::wstring file,
                 bool read_only)
      : volume_(std::move(volume)), volume_path_(std::move(volume_path)), file_(std::move(file)), read_only_(read_only) {}
  std::wstring path() const override {
    std::wstring root = volume_path_;
    if (!root.empty() && root.back() == L'\\') root.pop_back();
    return root + file_;
  }
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& done) override {
    done = 0;
    // The file's data is read whole (a file past the reader's limit fails).
    std::string bytes;
    if (volume_->read_file(file_, bytes) != 0) return false;
    if (offset < bytes.size()) {
      done = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, bytes.size() - offset));
      std::memcpy(buffer, bytes.data() + offset, done);
    }
    return true;
  }
  bool write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& done) override {
    done = 0;
    if (read_only_) return false;
    if (volume_->write_range(file_, offset, std::string(static_cast<const char*>(buffer), length)) != 0) return false;
    done = length;
    return true;
  }
  bool read_sectors(std::uint64_t first, std::uint32_t count, void* buffer, std::uint32_t& done) override {
    return read(first * 512, count * 512, buffer, done);
  }
  bool write_sectors(std::uint64_t first, const void* buffer, std::uint32_t count, std::uint32_t& done) override {
    return write(first * 512, buffer, count * 512, done);
  }
  std::shared_ptr<universal_rw> clone() override {
    return std::make_shared<volume_file_rw>(volume_, volume_path_, file_, read_only_);
  }

 private:
  std::shared_ptr<platform::disks::volume_files> volume_;
  std::wstring volume_path_, file_;
  bool read_only_;
};

template <class Record>
bool load_record(const void* data, std::uint32_t length, Record& record) {
  std::istringstream in(std::string(static_cast<const char*>(data), length));
  return record.load(in);
}

}  // namespace

disk_volume_writer::disk_volume_writer(disk_writer_owner& job, const detail_type& detail) : disk_writer(job, detail) {
  load_files_list();
}

disk_volume_writer::~disk_volume_writer() = default;

fs::path disk_volume_writer::list_file() const {
  const std::string id = tessel::to_utf8(job.get_id());
  return fs::path(tessel::to_utf8(tessel::windows::get_module_folder())) / "jobs" / (id + ".list");
}

bool disk_volume_writer::volume_relative(const std::string& name, std::wstring& path, std::string& key) {
  std::string n = name;
  for (auto& c : n)
    if (c == '/') c = '\\';
  if (n.empty() || n.front() == '\\' || n.find(':') != std::string::npos) return false;
  path.clear();
  std::size_t at = 0;
  while (at <= n.size()) {
    std::size_t end = n.find('\\', at);
    if (end == std::string::npos) end = n.size();
    const std::string part = n.substr(at, end - at);
    if (part.empty() || part == "." || part == "..") return false;
    path += L"\\" + tessel::from_utf8(part);
    at = end + 1;
  }
  key = n;
  return true;
}

bool disk_volume_writer::initial() {
  if (detail.detect_type != cloud::quill::detect_type::LOCAL_DISK) return false;
  return local_disk_initial();
}

bool disk_volume_writer::local_disk_initial() {
  tessel::plain_trace_scope scope(L"disk_volume_writer::local_disk_initial");
  tessel::windows::com_init com;
  const bool windows_pe = tessel::windows::is_winpe();
  for (int counter = 1; !job.is_interrupted() && targets.size() != detail.lun_mapping.size() && counter >= 0; --counter) {
    try {
      auto local = storage::get_local();
      if (!local) continue;
      for (const auto& [id, target_text] : detail.lun_mapping) {
        if (targets.count(id)) continue;
        const disk::disk_uri_ex wanted(target_text);
        for (const auto& d : local->get_disks()) {
          if (!(disk::disk_uri_ex(*d) == wanted)) continue;
          disk_number = static_cast<std::int32_t>(d->number());
          const std::wstring path = tessel::wformat(L"\\\\.\\PhysicalDrive%d", disk_number);
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_INFO, L"Found the disk (%s) -> (%s).", tessel::from_utf8(id), path);
          if (d->is_read_only() && !d->clear_read_only_flag()) {
            if (d->online()) {
              if (!d->clear_read_only_flag())
                trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to clear the read only flag of disk (%s).",
                                  path);
            } else {
              trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to bring disk (%s) online.", path);
            }
          }
          if ((d->is_boot() || d->is_system()) && !windows_pe) {
            trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                              L"Unable to use boot or system disk (%s, %s) for data protection.", tessel::from_utf8(id),
                              path);
            break;
          }
          if (d->is_offline() && !d->online()) break;
          const auto style = d->partition_style();
          if (style != 1 && style != 2 && !d->initialize(2)) {
            trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to initialize disk (%d)", disk_number);
            break;
          }
          if (local->get_partitions(d->number()).empty() &&
              !d->create_partition(0, true, 0, 0, L"", true, 7, L"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", false,
                                   false)) {
            trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to create new partition on disk (%d)", disk_number);
            break;
          }
          if (prepare_volume()) {
            targets[id] = path;
            target_sizes[id] = d->size();
          }
          break;
        }
      }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), tessel::from_utf8(e.what()));
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", job.get_id(), L"Unknown exception");
    }
  }
  return targets.size() == detail.lun_mapping.size();
}

bool disk_volume_writer::prepare_volume() {
  auto local = storage::get_local();
  if (!local || disk_number < 0) return false;
  auto volumes = local->get_volumes(static_cast<std::uint32_t>(disk_number));
  if (volumes.empty()) return false;
  auto v = volumes.front();
  if (!v->mount()) return false;
  if (v->file_system() != L"NTFS") {
    const std::uint64_t size = v->size();
    const std::uint32_t unit = size < (1ull << 44)   ? 4096
                               : size < (1ull << 45) ? 8192
                               : size < (1ull << 46) ? 16384
                               : size < (1ull << 47) ? 32768
                                                     : 65536;
    if (!v->format(L"NTFS", L"Data", unit, false, false, false, false, false, false, false)) return false;
  }
  volume_name = L"\\\\?\\Volume{" + tessel::windows::volume_id_from_path(v->path()) + L"}\\";
  if (!v->drive_letter().empty()) {
    volume_path = volume_name;
  } else {
    const std::wstring letter = tessel::windows::find_next_available_drive();
    if (letter.empty() || !platform::disks::SetVolumeMountPointW(letter, volume_name)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to set volume mount point %s to %s.  Error(0x%08X)",
                        letter, volume_name, platform::GetLastError());
      return false;
    }
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Set volume mount point %s to %s.", letter, volume_name);
    volume_path = letter;
  }
  platform::DWORD error = 0;
  auto files_of_volume = platform::disks::volume_files::open_for_writing(volume_name, error);
  if (!files_of_volume) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The volume %s cannot be written: %u", volume_name, error);
    return false;
  }
  std::lock_guard g(volume_lock);
  volume = std::move(files_of_volume);
  return true;
}

disk::universal_rw_ptr disk_volume_writer::open(const std::string& id, bool read_only) {
  if (targets.count(id)) return std::make_shared<disk_volume_writer_rw>(volume_path, *this);
  // Otherwise a file of the volume by its relative path, when it is there;
  // a name that leaves the volume opens nothing.
  std::wstring path;
  std::string key;
  if (!volume_relative(id, path, key)) return nullptr;
  std::shared_ptr<platform::disks::volume_files> files;
  {
    std::lock_guard g(volume_lock);
    files = volume;
  }
  platform::disks::volume_file found;
  if (!files || files->find(path, found) != 0 || is_folder(found)) return nullptr;
  return std::make_shared<volume_file_rw>(files, volume_path, path, read_only);
}

bool disk_volume_writer::write_record(std::int64_t offset, const void* data, std::uint32_t length,
                                      std::uint32_t& written) {
  switch (offset) {
    case -2: {
      image_file_block block;
      if (!load_record(data, length, block)) return false;
      return write_file(block, written);
    }
    case -3: {
      image_files_list list;
      if (!load_record(data, length, list)) return false;
      std::lock_guard g(lock);
      for (const auto& [name, record] : list.files) {
        std::wstring path;
        std::string key;
        if (!record || !volume_relative(name, path, key)) {
          trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"A listed name leaves the volume: %s",
                            tessel::from_utf8(name));
          continue;
        }
        auto copy = std::make_shared<file_info>(*record);
        copy->path = key;
        files[key] = copy;
      }
      list_known = true;
      return save_files_list();
    }
    case -4: {
      image_missing_files missing;
      if (!load_record(data, length, missing)) return false;
      remove_missing(missing);
      return true;
    }
    case -5: {
      image_files_block block;
      if (!load_record(data, length, block) || block.files.empty()) return false;
      for (const auto& f : block.files)
        if (!f || !write_file(*f, written)) return false;
      return true;
    }
    default:
      return false;
  }
}

namespace {

// Deletes a file, or a folder with everything in it (links removed
// themselves, never followed).
void remove_tree(platform::disks::volume_files& v, const std::wstring& path) {
  platform::disks::volume_file f;
  if (v.find(path, f) != 0) return;
  if (is_folder(f) && !(f.attributes & 0x400)) {
    std::vector<platform::disks::volume_file> children;
    if (v.list(path, children) == 0)
      for (const auto& c : children) remove_tree(v, path + L"\\" + c.name);
  }
  v.remove(path);
}

// Creates the folders of path and the folder itself.
bool make_folders(platform::disks::volume_files& v, const std::wstring& path) {
  std::size_t at = 0;
  while ((at = path.find(L'\\', at + 1)) != std::wstring::npos) {
    const std::wstring part = path.substr(0, at);
    platform::disks::volume_file f;
    if (v.find(part, f) != 0 && v.create_folder(part) != 0) return false;
  }
  platform::disks::volume_file f;
  return v.find(path, f) == 0 || v.create_folder(path) == 0;
}

std::wstring parent_of(const std::wstring& path) {
  auto slash = path.find_last_of(L'\\');
  return slash == 0 || slash == std::wstring::npos ? L"\\" : path.substr(0, slash);
}

}  // namespace

bool disk_volume_writer::write_file(const image_file_block& block, std::uint32_t& written) {
  std::wstring path;
  std::string key;
  if (!volume_relative(block.path, path, key)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't write block. The name leaves the volume: %s",
                      tessel::from_utf8(block.path));
    return false;
  }
  std::lock_guard g(volume_lock);
  if (!volume) return false;
  std::uint64_t free = 0;
  if (!volume->free_bytes(free) || free < min_free_bytes) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Available space %llu bytes < %llu bytes", free, min_free_bytes);
    return false;
  }
  if (block.ranges.empty()) return false;
  platform::disks::volume_file f;
  if (volume->find(path, f) == 0 && is_folder(f)) remove_tree(*volume, path);
  // A file standing where a folder is needed goes.
  for (std::wstring up = parent_of(path); up != L"\\"; up = parent_of(up)) {
    if (volume->find(up, f) != 0) continue;
    if (!is_folder(f)) volume->remove(up);
    break;
  }
  if (parent_of(path) != L"\\" && !make_folders(*volume, parent_of(path))) return false;
  std::uint64_t total = 0;
  for (const auto& r : block.ranges) {
    if (r.data.size() != r.length || volume->write_range(path, r.start, r.data) != 0) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't write block. %s at %llu", path, r.start);
      return false;
    }
    total += r.length;
  }
  written += static_cast<std::uint32_t>(total);
  if (total == block.size) {
    file_info record;
    record.size = block.size;
    record.created = block.created;
    record.modified = block.modified;
    apply_size_and_times(path, record);
  }
  return true;
}

void disk_volume_writer::apply_size_and_times(const std::wstring& path, const file_info& record) {
  platform::disks::volume_file f;
  if (volume->find(path, f) != 0) return;
  if (f.size > record.size) {
    if (!record.modified) return;
    volume->set_size(path, record.size);
  }
  if (record.modified && f.last_write / 10000000ull != filetime(record.modified) / 10000000ull)
    if (std::uint32_t e = volume->set_times(path, filetime(record.created), filetime(record.modified)))
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"SetFileTime(%s) with error(%d)", path, e);
}

void disk_volume_writer::remove_missing(const image_missing_files& missing) {
  std::lock_guard g(volume_lock);
  if (!volume) return;
  for (const auto& name : missing.files) {
    std::wstring path;
    std::string key;
    if (!volume_relative(name, path, key)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't remove. The name leaves the volume: %s",
                        tessel::from_utf8(name));
      continue;
    }
    remove_tree(*volume, path);
  }
}

void disk_volume_writer::synchronise(const std::wstring& folder) {
  std::vector<platform::disks::volume_file> children;
  if (volume->list(folder, children) != 0) return;
  for (const auto& c : children) {
    if (c.name.empty() || c.name[0] == L'$') continue;  // the file system's own files
    const std::wstring path = (folder == L"\\" ? L"" : folder) + L"\\" + c.name;
    const std::string key = tessel::to_utf8(path.substr(1));
    auto it = files.find(key);
    if (is_folder(c)) {
      if (it != files.end() && it->second->type == 1)
        synchronise(path);
      else
        remove_tree(*volume, path);
    } else if (it == files.end() || it->second->type == 1) {
      volume->remove(path);
    } else {
      apply_size_and_times(path, *it->second);
    }
  }
}

bool disk_volume_writer::finish(const std::string&, bool, const std::string&) {
  std::lock_guard g(lock);
  {
    std::lock_guard v(volume_lock);
    if (volume && list_known) {
      for (const auto& [key, record] : files) {
        std::wstring path;
        std::string k;
        if (!volume_relative(key, path, k)) continue;
        if (record->type == 1) {
          make_folders(*volume, path);
        } else if (record->size == 0) {
          if (parent_of(path) != L"\\") make_folders(*volume, parent_of(path));
          platform::disks::volume_file f;
          if (volume->find(path, f) != 0) volume->write_range(path, 0, std::string());
        }
      }
      synchronise(L"\\");
    } else if (volume) {
      // Without a list there is nothing to hold the volume to: deleting
      // what it does not name would delete every file.
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"No files list: the volume is not synchronised.");
    }
    volume.reset();
  }
  if (volume_path.size() == 3 && volume_path[1] == L':') {
    if (platform::disks::remove_mount_point(volume_path))
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Deleted volume mount point : %s.", volume_path);
    else
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unable to delete volume mount point %s. Error(0x%08X)",
                        volume_path, 0u);
  }
  if (disk_number >= 0) {
    tessel::windows::com_init com;
    if (auto local = storage::get_local())
      if (auto d = local->get_disk(static_cast<std::uint32_t>(disk_number))) d->offline();
  }
  std::error_code ec;
  fs::remove(list_file(), ec);
  return true;
}

bool disk_volume_writer::save_files_list() {
  try {
    const std::string text = files_list_json(files);
    const std::string entry = tessel::to_utf8(job.get_id()) + ".list.txt";
    std::stringstream archive;
    auto zip = tessel::archive::zip::create(archive);
    if (!zip || !zip->add_data(entry, text) || !zip->close()) return false;
    std::error_code ec;
    fs::create_directories(list_file().parent_path(), ec);
    if (!platform::replace_file_contents(list_file(), archive.str())) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"ReplaceFile('%s') failed", tessel::from_utf8(list_file().string()));
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't output fileslist info. %s", tessel::from_utf8(e.what()));
    return false;
  }
}

bool disk_volume_writer::load_files_list() {
  tessel::plain_trace_scope scope(L"disk_volume_writer::load_files_list");
  try {
    const fs::path list = list_file();
    const fs::path text = list.string() + ".txt";
    std::error_code ec;
    if (!fs::exists(list, ec)) return false;
    auto zip = tessel::archive::unzip::open(list);
    if (!zip) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to open status file %s", tessel::from_utf8(list.string()));
      return false;
    }
    fs::remove(text, ec);
    if (!zip->extract(tessel::to_utf8(job.get_id()) + ".list.txt", text.string())) return false;
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Load status from file %s", tessel::from_utf8(list.string()));
    std::map<std::string, std::shared_ptr<file_info>> read;
    {
      std::ifstream in(text, std::ios::binary);
      read_files_list_json(std::string(std::istreambuf_iterator<char>(in), {}), read);
    }
    fs::remove(text, ec);
    std::lock_guard g(lock);
    for (const auto& [unused, f] : read) {
      std::wstring path;
      std::string key;
      if (volume_relative(f->path, path, key)) files[key] = f;
    }
    list_known = true;
    return true;
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't read fileslist info. %s", tessel::from_utf8(e.what()));
    return false;
  }
}

}  // namespace server
