// Reading a file that lies on a volume device by its full path
// ("\\?\GLOBALROOT\Device\HarddiskVolumeShadowCopy3\System Volume
// Information\w10.journal", "\\?\Volume{...}\a\b"): its data comes from its
// clusters on the device's slice, through the file system's runs; holes
// read as zeros. What CreateFileW plus positioned ReadFile give a caller
// that reads a file of a snapshot.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/disks/volume_files.hpp"

namespace platform::disks {

class volume_file_reader {
 public:
  // ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND for a missing file or
  // device; ERROR_ACCESS_DENIED for a folder.
  static std::unique_ptr<volume_file_reader> open(const std::wstring& path, DWORD& error);

  std::uint64_t size() const { return size_; }
  std::uint32_t cluster_size() const { return cluster_; }
  // Reads at a byte position; a read at or past the end returns 0 bytes.
  bool read(std::uint64_t position, void* buffer, DWORD count, DWORD* done);

 private:
  volume_slice slice_;
  std::uint64_t size_ = 0;
  std::uint32_t cluster_ = 0;
  std::vector<volume_files::run> runs_;
};

}  // namespace platform::disks
