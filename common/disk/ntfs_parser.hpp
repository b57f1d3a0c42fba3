// NTFS reader: the boot sector, master-file-table records with their
// update-sequence fixups, resident and non-resident attributes, data runs,
// attribute lists, the cluster bitmap and file-name index lookups, read
// directly from a disk. Read only; compressed and encrypted records are
// refused. Every disk offset returned includes the partition offset.
//
// Boot sector: "NTFS" @3, bytes per sector u16 @0x0B, sectors per cluster
// u8 @0x0D, total sectors u64 @0x28, MFT cluster u64 @0x30, clusters per
// record s8 @0x40, clusters per index block s8 @0x44, 0xAA55 @0x1FE.
// Record: "FILE" @0, update sequence offset u16 @4 and count u16 @6,
// sequence number u16 @0x10, flags u16 @0x16 (1: in use), first attribute
// u16 @0x14, own number u32 @0x2C. Attribute: type u32 @0, length u32 @4,
// non-resident u8 @8; resident value length u32 @0x10, value offset u16
// @0x14; non-resident first VCN u64 @0x10, last VCN u64 @0x18, run list
// offset u16 @0x20, data size u64 @0x30.
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/disk/extent.hpp"
#include "common/disk/universal_rw.hpp"

namespace ntfs {

struct data_run {
  std::int64_t lcn = -1;  // -1 for a sparse run
  std::uint64_t length = 0;
  std::uint64_t first_vcn = 0;
  std::uint64_t last_vcn = 0;
};

struct data_extent {
  std::uint64_t file_offset = 0;
  std::uint64_t disk_offset = 0;  // all bits set for a sparse run
  std::uint64_t length = 0;
};

class attributes {
 public:
  attributes(std::string header, disk::universal_rw_ptr rw, std::uint64_t partition_offset,
             std::uint32_t bytes_per_cluster, std::uint64_t volume_clusters);

  std::uint32_t type() const;
  bool non_resident() const;
  const std::string& header() const { return header_; }
  const std::string& value() const { return value_; }
  const std::vector<std::shared_ptr<data_run>>& runs() const { return runs_; }
  std::uint64_t data_size() const;

  // Fills value or runs from the header; false when the attribute is corrupt.
  bool parse();
  bool read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t& bytes_read);
  bool read_virtual_clusters(std::uint64_t vcn, std::uint64_t count, unsigned char* buffer, std::uint64_t buffer_length,
                             std::uint64_t& bytes);
  bool read_clusters(unsigned char* buffer, std::uint64_t count, std::int64_t lcn);

 private:
  bool parse_data_runs();
  bool read_nonresident(std::uint64_t offset, unsigned char* buffer, std::uint32_t length, std::uint32_t& bytes_read);
  std::uint64_t start_vcn() const;
  std::uint64_t last_vcn() const;

  std::string header_;
  std::uint32_t bytes_per_cluster_;
  std::uint64_t partition_offset_;
  std::uint64_t volume_clusters_;
  std::vector<std::shared_ptr<data_run>> runs_;
  std::string value_;
  disk::universal_rw_ptr rw_;
};

using attributes_ptr = std::shared_ptr<attributes>;

// Attribute indexes of the attribute map: type / 0x10 - 1.
enum attribute_index : int {
  standard_information = 0,
  attribute_list = 1,
  file_name = 2,
  volume_information = 6,
  data = 7,
  index_root = 8,
  index_allocation = 9,
};

class volume;

class file_record {
 public:
  file_record(std::uint64_t number, std::string bytes, const volume& v, std::wstring name);

  std::uint64_t number() const { return number_; }
  const std::wstring& name() const { return name_; }
  const std::string& bytes() const { return bytes_; }
  const std::map<int, std::vector<attributes_ptr>>& attribute_map() const { return attrs_; }
  // The first attribute of that index, or null.
  attributes_ptr first(int index) const;

  std::vector<data_extent> data_extents() const;
  bool read_data(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t& bytes_read);
  bool is_compressed() const;
  bool is_encrypted() const;
  std::uint16_t volume_version() const;

  bool parse_attributes(std::uint32_t mask);
  void add(int index, attributes_ptr a) { attrs_[index].push_back(std::move(a)); }
  attributes_ptr make_attribute(std::string header) const;

 private:
  std::uint32_t std_info_flags() const;

  std::uint64_t number_;
  std::uint32_t bytes_per_cluster_;
  std::uint32_t bytes_per_record_;
  std::uint64_t partition_offset_;
  std::uint64_t volume_clusters_;
  std::string bytes_;
  std::map<int, std::vector<attributes_ptr>> attrs_;
  disk::universal_rw_ptr rw_;
  std::wstring name_;
};

using file_record_ptr = std::shared_ptr<file_record>;

class volume {
 public:
  static std::shared_ptr<volume> open(const disk::universal_rw_ptr& rw, std::uint64_t partition_offset);

  // Every allocated cluster as disk byte ranges, ascending. A $Bitmap that
  // cannot be read whole gives the whole volume.
  disk::extent_list allocated_extents();
  file_record_ptr root_directory();
  // One path component, looked up in the directory (the root when null).
  file_record_ptr find_file(const std::wstring& name, const file_record_ptr& directory);

  file_record_ptr read_file_record(std::uint64_t number, const std::wstring& name, std::uint32_t mask);
  file_record_ptr read_file_record(std::uint64_t number, std::uint32_t mask) { return read_file_record(number, L"", mask); }
  // The record's bytes with the fixup applied and the header checked; empty on failure.
  std::string read_record_bytes(std::uint64_t number);
  std::string read_raw_record(std::uint64_t number);
  void load_attribute_list(file_record& record, std::uint32_t mask);

  std::uint16_t bytes_per_sector() const { return bytes_per_sector_; }
  std::uint16_t version() const { return version_; }
  std::uint32_t bytes_per_cluster() const { return bytes_per_cluster_; }
  std::uint32_t bytes_per_file_record() const { return bytes_per_record_; }
  std::uint32_t bytes_per_index_record() const { return bytes_per_index_record_; }
  std::uint64_t partition_offset() const { return partition_offset_; }
  std::uint64_t volume_size() const { return volume_size_; }
  std::uint64_t cluster_count() const { return volume_size_ / bytes_per_cluster_; }
  const disk::universal_rw_ptr& disk() const { return rw_; }

 private:
  bool find_in_index_block(const file_record& directory, std::uint64_t vcn, const std::wstring& name,
                           std::uint64_t& reference, int depth);
  // Walks the entries of one index node; true with the reference when found.
  bool search_node(const file_record& directory, const unsigned char* node, std::size_t node_bytes,
                   const std::wstring& name, std::uint64_t& reference, int depth, bool in_root);
  file_record_ptr open_reference(std::uint64_t reference, const std::wstring& name);

  std::uint16_t bytes_per_sector_ = 512;
  std::uint16_t version_ = 0;
  std::uint32_t bytes_per_cluster_ = 0;
  std::uint32_t bytes_per_record_ = 0;
  std::uint32_t bytes_per_index_record_ = 0;
  std::uint64_t partition_offset_ = 0;
  std::uint64_t volume_size_ = 0;
  std::uint64_t mft_offset_ = 0;
  attributes_ptr mft_data_;
  file_record_ptr mft_record_;
  disk::universal_rw_ptr rw_;
};

using volume_ptr = std::shared_ptr<volume>;

// Applies the update-sequence fixup of a record or index block in place;
// false when the array lies outside the buffer or a sector trailer does not
// carry the sequence number.
bool patch_us(unsigned char* buffer, std::size_t length);

}  // namespace ntfs
