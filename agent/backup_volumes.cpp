#include "agent/backup_volumes.hpp"

#include <cstring>
#include <filesystem>

#include <algorithm>
#include <map>

#include "idl/t_serialize_transport.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/host/host_profile.hpp"
#include "quill_types.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/host_path.hpp"

namespace agent {

namespace fs = std::filesystem;
using tessel::TRACE_LOG_LEVEL_INFO;
using tessel::windows::registry;
using tessel::windows::storage;

namespace {

constexpr const wchar_t* dos_devices = L"\\DosDevices\\";
constexpr const wchar_t* volume_prefix = L"\\??\\Volume";

std::uint32_t le32(const std::string& b, std::size_t at) {
  std::uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return v;
}

std::uint64_t le64(const std::string& b, std::size_t at) {
  return le32(b, at) | (static_cast<std::uint64_t>(le32(b, at + 4)) << 32);
}

bool is_zero(const unsigned char* bytes, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i)
    if (bytes[i]) return false;
  return true;
}

}  // namespace

std::wstring reg_mounted_device::access_path() const {
  if (name_.find(dos_devices) != std::wstring::npos) return name_.substr(12) + L"\\";
  if (name_.find(volume_prefix) != std::wstring::npos) return linked_access_path;
  return {};
}

std::wstring reg_mounted_device::volume_name() const {
  if (data_.size() == 24) {
    tessel::guid_ g(reinterpret_cast<const unsigned char*>(data_.data()) + 8);
    return L"\\\\?\\Volume{" + g.to_wstring() + L"}\\";
  }
  return volume_path;
}

std::vector<std::shared_ptr<reg_mounted_device>> read_reg_mounted_devices(const std::wstring& key_path) {
  std::vector<std::shared_ptr<reg_mounted_device>> letters;
  registry key(registry::read_only);
  if (!key.open(key_path) || !key.refresh_values()) return letters;
  auto usable = [](const tessel::windows::reg_value& v) {
    auto size = v.get_binary().size();
    return v.type() == platform::REG_BINARY && (size == 12 || size == 24);
  };
  for (std::size_t i = 0; i < key.value_count(); ++i) {
    auto& v = key[static_cast<int>(i)];
    if (v.name().find(dos_devices) == std::wstring::npos || !usable(v)) continue;
    auto bin = v.get_binary();
    letters.push_back(std::make_shared<reg_mounted_device>(v.name(), std::string(bin.begin(), bin.end())));
  }
  for (std::size_t i = 0; i < key.value_count(); ++i) {
    auto& v = key[static_cast<int>(i)];
    if (v.name().find(volume_prefix) == std::wstring::npos || !usable(v)) continue;
    auto bin = v.get_binary();
    reg_mounted_device volume(v.name(), std::string(bin.begin(), bin.end()));
    for (auto& letter : letters) {
      if (letter->data() != volume.data()) continue;
      volume.linked_access_path = letter->access_path();
      letter->volume_path = volume.volume_path = L"\\\\?\\Volume" + v.name().substr(10) + L"\\";
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Found backup reg mounted device: %s - %s", letter->volume_path.c_str(),
                        volume.linked_access_path.c_str());
    }
  }
  return letters;
}

cloud::quill::storage_info storage_info_from_json(const std::string& text) {
  return ::deserialize_from_string<cloud::quill::storage_info>(text);
}

backup_volumes volumes_from_storage_info(const cloud::quill::storage_info& info) {
  backup_volumes result;
  std::map<std::wstring, std::shared_ptr<volume_partiton>> by_name;
  for (const auto& v : info.volumes) {
    auto b = std::make_shared<volume_partiton>();
    b->name = tessel::from_utf8(v.path);
    for (const auto& p : v.access_paths) b->access_paths.push_back(tessel::from_utf8(p));
    result.push_back(b);
    by_name[b->name] = b;
  }
  for (const auto& d : info.disks) {
    const auto& p = d.detail.p;
    for (const auto& part : p.partitions) {
      auto link = std::find_if(part.access_paths.begin(), part.access_paths.end(),
                               [](const std::string& a) { return a.rfind("\\\\?\\Volume", 0) == 0; });
      if (link == part.access_paths.end()) continue;
      auto found = by_name.find(tessel::from_utf8(*link));
      if (found == by_name.end()) continue;
      auto& b = *found->second;
      b.is_boot = p.is_boot;
      b.offset = part.offset;
      tessel::guid_ g;
      if (!part.guid.empty()) g = part.guid;
      b.guid = g;
      b.partition_number = part.partition_number;
      b.signature = static_cast<std::uint32_t>(p.signature);
      b.partition_style = static_cast<std::int32_t>(p.style_of_partition);
    }
  }
  return result;
}

backup_volumes volumes_from_mounted_devices(const std::wstring& key_path) {
  backup_volumes result;
  for (const auto& entry : read_reg_mounted_devices(key_path)) {
    auto b = std::make_shared<volume_partiton>();
    const std::string& data = entry->data();
    if (data.size() == 24) {
      b->partition_style = 2;
      b->guid = tessel::guid_(reinterpret_cast<const unsigned char*>(data.data()) + 8);
    } else {
      b->partition_style = 1;
      b->signature = le32(data, 0);
      b->offset = static_cast<std::int64_t>(le64(data, 4));
    }
    b->access_paths.push_back(entry->access_path());
    b->name = entry->volume_name();
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Backup mounted device: %s - %s", b->name.c_str(),
                      b->access_paths.front().c_str());
    result.push_back(b);
  }
  return result;
}

void merge_gpt_backup(backup_volumes& list, const std::string& bytes, std::uint32_t sector_size) {
  constexpr std::size_t header_at = 512, entry_size_min = 128;
  if (bytes.size() < header_at + 92) return;
  const std::uint64_t entries_lba = le64(bytes, header_at + 72);
  const std::uint32_t count = le32(bytes, header_at + 80);
  const std::uint32_t entry_size = le32(bytes, header_at + 84);
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Number of partition entries: %d", static_cast<int>(count));
  if (entry_size < entry_size_min || entries_lba > bytes.size() / 512) return;
  const std::uint64_t first = entries_lba * 512;
  // Only the entries that lie wholly inside the file.
  const std::uint64_t fit = (bytes.size() - first) / entry_size;
  const std::uint64_t usable = std::min<std::uint64_t>(count, fit);
  int counter = 0;
  for (std::uint64_t i = 0; i < usable; ++i) {
    const std::size_t at = static_cast<std::size_t>(first + i * entry_size);
    const auto* unique = reinterpret_cast<const unsigned char*>(bytes.data()) + at + 16;
    const std::uint64_t first_lba = le64(bytes, at + 32), last_lba = le64(bytes, at + 40);
    if (is_zero(unique, 16) || (first_lba == 0 && last_lba == 0)) continue;
    ++counter;
    tessel::guid_ g(unique);
    auto match = std::find_if(list.begin(), list.end(), [&](const auto& b) { return b->guid == g; });
    std::shared_ptr<volume_partiton> b;
    if (match != list.end()) {
      b = *match;
    } else {
      b = std::make_shared<volume_partiton>();
      list.push_back(b);
    }
    b->partition_number = counter;
    b->partition_style = 2;
    b->guid = g;
    b->offset = static_cast<std::int64_t>(static_cast<std::uint64_t>(sector_size) * first_lba);
    b->is_boot = true;
    if (match != list.end())
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Match backup mounted device: %s - %d", b->name.c_str(), counter);
    else
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"New backup mounted device: %s - %d", b->name.c_str(), counter);
  }
}

backup_volumes restore_mounted_devices() {
  const fs::path json = platform::windows_folder() / "storage.json";
  std::error_code ec;
  if (fs::exists(json, ec)) {
    std::string text;
    if (!tessel::windows::read_binary_file(platform::wide_name(json), text))
      throw std::runtime_error("storage.json cannot be read");
    return volumes_from_storage_info(storage_info_from_json(text));
  }
  backup_volumes list = volumes_from_mounted_devices(L"SYSTEM\\MountedDevices_");
  trace_log_located(TRACE_LOG_LEVEL_INFO, L"Look for gpt.backup file...");
  auto local = storage::get_local();
  if (!local) return list;
  for (const auto& disk : local->get_disks()) {
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Disk %d : boot : %s, style : %d, %d partitions",
                      static_cast<int>(disk->number()), disk->is_boot() ? L"true" : L"false",
                      static_cast<int>(disk->partition_style()), static_cast<int>(disk->number_of_partitions()));
    if (!disk->is_boot() || disk->partition_style() != 1) continue;
    auto partitions = local->get_partitions(disk->number());
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"Found %d of partitions form disk %d", static_cast<int>(partitions.size()),
                      static_cast<int>(disk->number()));
    bool candidate = false;
    for (const auto& part : partitions) {
      auto paths = part->access_paths();
      if (!part->is_active() || paths.empty()) continue;
      candidate = true;
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Try to look for the gpt.backup file from %d:%d",
                        static_cast<int>(part->disk_number()), static_cast<int>(part->partition_number()));
      std::wstring root = paths.front();
      if (!root.empty() && root.back() != L'\\') root += L'\\';
      std::string bytes;
      if (platform::files::read_file(root + L"gpt.backup", bytes, 64ull << 20) != 0) continue;
      trace_log_located(TRACE_LOG_LEVEL_INFO, L"Found gpt.backup file on %d:%d", static_cast<int>(part->disk_number()),
                        static_cast<int>(part->partition_number()));
      merge_gpt_backup(list, bytes, disk->logical_sector_size());
    }
    if (candidate) break;
  }
  return list;
}

}  // namespace agent
