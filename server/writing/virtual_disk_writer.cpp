#include "server/writing/virtual_disk_writer.hpp"

#include <system_error>

#include "common/disk/vhdx.hpp"
#include "platform/host_path.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/file_lock.hpp"

namespace server {

namespace fs = std::filesystem;

namespace {

// Host paths and the wide names of the virtual disk calls: a name the
// console mapped (which may hold any character a Windows name holds, a lone
// surrogate too) names the same file both ways.
std::wstring wide(const fs::path& p) { return platform::wide_name(p); }
fs::path host(const std::wstring& name) { return platform::host_path(name); }

// A name from the detail joined below a folder: plain components only.
bool confined_relative(const std::string& text, fs::path& out) {
  std::string name = text;
  for (auto& c : name)
    if (c == '\\') c = '/';
  fs::path p(name);
  if (name.empty() || p.is_absolute() || p.has_root_name() || p.has_root_directory()) return false;
  for (const auto& part : p) {
    const std::string s = part.string();
    if (s.empty() || s == "." || s == ".." || s.find(':') != std::string::npos) return false;
  }
  out = p;
  return true;
}

// The file's virtual size, when its information reads.
bool virtual_size_of(const fs::path& file, std::uint64_t& size) {
  disk::virtual_disk_info info;
  if (disk::get_virtual_disk_info(wide(file), info) != 0) return false;
  size = info.virtual_size;
  return true;
}

}  // namespace

bool virtual_disk_file(const cloud::quill::virtual_disk_options& options, const std::string& host_name,
                       const std::string& name, fs::path& file) {
  fs::path host, mapped;
  if (!confined_relative(name, mapped)) return false;
  if (!host_name.empty() && !confined_relative(host_name, host)) return false;
  file = fs::path(options.path) / host / mapped;
  file += options.type == cloud::quill::virtual_disk_format::VHDX ? ".vhdx" : ".vhd";
  return true;
}

fs::path virtual_disk_export_path(const cloud::quill::virtual_disk_options& options, const std::string& host_name) {
  fs::path host;
  if (!host_name.empty() && !confined_relative(host_name, host)) host.clear();
  return fs::path(options.path) / host / "export";
}

bool virtual_disk_writer::file_names(const std::string& name, fs::path& base, fs::path& delta) const {
  if (!virtual_disk_file(detail.options.virtual_disk, detail.host_name, name, base)) return false;
  delta = base.parent_path() / (base.stem().string() + ".delta" + base.extension().string());
  return true;
}

fs::path virtual_disk_writer::export_folder() const {
  return virtual_disk_export_path(detail.options.virtual_disk, detail.host_name);
}

bool virtual_disk_writer::create_delta(const fs::path& base, const fs::path& delta) {
  disk::virtual_disk_info info;
  if (disk::get_virtual_disk_info(wide(base), info) != 0) return false;
  return disk::create_virtual_disk(wide(delta), info.virtual_size, info.block_size, info.sector_size,
                                   info.physical_sector_size, wide(base)) == 0;
}

bool virtual_disk_writer::initial() {
  const fs::path staging = host(tessel::windows::get_module_folder()) / "temp_vhd";
  std::error_code ec;
  for (const auto& [id, name] : detail.lun_mapping) {
    fs::path base, delta;
    if (!file_names(name, base, delta)) {
      job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                         message_format("Unable to create virtual disk file %1% with disk image protection process.", {name}));
      continue;
    }
    auto sized = detail.size_of_disks.find(id);
    const std::uint64_t size = sized == detail.size_of_disks.end() || sized->second < 0
                                   ? 0
                                   : static_cast<std::uint64_t>(sized->second);
    if (fs::exists(base, ec)) {
      target_sizes[id] = size;
      // A file that does not read, or holds less than the source, keeps the
      // replica's earlier data: it is left alone and the job stops here
      // rather than write later changes over an empty disk.
      bool usable = true;
      // A delta that no longer matches its base was merged into it by a
      // process stopped before it removed the delta: its data is in the base.
      disk::virtual_disk_info merged;
      const std::uint32_t delta_state = fs::exists(delta, ec) ? disk::get_virtual_disk_info(wide(delta), merged) : 0;
      if ((delta_state == platform::vdisk::ERROR_VHD_CHILD_PARENT_ID_MISMATCH ||
           delta_state == platform::vdisk::ERROR_VHD_CHILD_PARENT_TIMESTAMP_MISMATCH) &&
          platform::vdisk::remove_file(delta) != 0)
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to remove the virtual disk file %s", wide(delta));
      for (const fs::path& file : {delta, base}) {
        if (!fs::exists(file, ec)) continue;
        std::uint64_t have = 0;
        if (virtual_size_of(file, have) && have >= size) continue;
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The virtual disk file %s cannot serve a disk of %llu bytes",
                          wide(file), size);
        job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                           message_format("Unable to create virtual disk file %1% with disk image protection process.",
                                          {file.string()}));
        usable = false;
        break;
      }
      if (!usable) continue;
      // A delta still there holds data its base lacks until finish merges
      // it: the run goes on in it, whatever the base's size (an open for
      // writing gives back space that killed writers left unused, so that a
      // base under a delta may be as small as a new one) and with or
      // without the staging folder. Writing the base instead would leave
      // the delta's data out, and the delta then no longer matches.
      if (fs::exists(delta, ec)) {
        targets[id] = wide(delta);
        continue;
      }
    } else {
      fs::create_directories(base.parent_path(), ec);
      if (disk::create_virtual_disk(wide(base), size, 0, 512, 512, L"") != 0) {
        job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                           message_format("Unable to create virtual disk file %1% with disk image protection process.",
                                          {base.string()}));
        continue;
      }
      targets[id] = wide(base);
      target_sizes[id] = size;
    }
    const auto base_bytes = fs::file_size(base, ec);
    if (!ec && base_bytes > empty_base_size && fs::is_directory(staging, ec)) {
      if (fs::exists(delta, ec) && platform::vdisk::remove_file(delta) != 0) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to remove the virtual disk file %s", wide(delta));
        job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                           message_format("Failed to create delta virtual disk file %1%", {delta.string()}));
        targets.erase(id);
        continue;
      }
      if (!create_delta(base, delta)) {
        job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                           message_format("Failed to create delta virtual disk file %1%", {delta.string()}));
        targets.erase(id);
        continue;
      }
      targets[id] = wide(delta);
    } else {
      targets[id] = wide(base);
    }
  }
  return targets.size() == detail.lun_mapping.size();
}

disk::universal_rw_ptr virtual_disk_writer::open(const std::string& id, bool read_only) {
  auto it = targets.find(id);
  if (it == targets.end()) return nullptr;
  std::wstring target = it->second;
  std::error_code ec;
  if (!fs::exists(host(target), ec)) {
    // A delta merged by an earlier finish: the next one starts over the base.
    fs::path base, delta;
    auto mapped = detail.lun_mapping.find(id);
    if (mapped == detail.lun_mapping.end() || !file_names(mapped->second, base, delta) || !fs::exists(base, ec) ||
        !create_delta(base, delta)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to create the detal virtual disk file %s", wide(delta));
      job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                         message_format("Failed to create the detal virtual disk file %1%", {delta.string()}));
      return nullptr;
    }
    target = wide(delta);
  }
  return disk::attach_virtual_disk_hidden(target, read_only);
}

bool virtual_disk_writer::finish(const std::string&, bool, const std::string&) {
  std::error_code ec;
  const fs::path folder = export_folder();
  fs::create_directories(folder.parent_path(), ec);
  // A provision holds the lock while its differencing disks sit over the
  // base files: merging into a base then would change the disk under them.
  // Without the lock the deltas are kept for a later finish to merge.
  std::unique_ptr<tessel::windows::file_lock_ex> lock;
  bool has_delta = false;
  for (const auto& [id, target] : targets)
    if (host(target).string().find(".delta") != std::string::npos) has_delta = true;
  try {
    lock = std::make_unique<tessel::windows::file_lock_ex>(wide(folder), "l");
    if (has_delta) {
      lock->cancel_signal.connect([this] { return job.is_interrupted(); });
      lock->lock();
    } else if (!lock->try_lock()) {
      lock.reset();
    }
  } catch (const std::exception& e) {
    lock.reset();
    if (has_delta) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"The virtual disk files of %s are in use; nothing merged (%s)",
                        wide(folder), tessel::from_utf8(e.what()));
      return false;
    }
  }
  bool ok = true;
  for (const auto& [id, target] : targets) {
    const fs::path file = host(target);
    if (file.string().find(".delta") == std::string::npos) {
      // Written in place: every write made so far becomes durable.
      std::shared_ptr<platform::vdisk::disk_file> f;
      if (platform::vdisk::disk_file::open(file, true, f) == 0 && f->flush() != 0) ok = false;
      continue;
    }
    if (!fs::exists(file, ec)) continue;
    if (disk::merge_virtual_disk(target) != 0) {
      ok = false;
      break;
    }
    if (std::uint32_t e = platform::vdisk::remove_file(file)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to remove the virtual disk file %s (%u)", target, e);
      ok = false;
      break;
    }
  }
  if (lock) lock->unlock();
  return ok;
}

}  // namespace server
