// LVM2: physical-volume labels found on disks, the volume groups their text
// metadata describes, and the readers and byte ranges of logical volumes.
// Nothing is ever written to the disks.
//
// Label sector (one of the first four sectors of a physical volume):
// "LABELONE" @0, physical-volume uuid (32 characters) @32, first metadata
// area offset u64 @104 (bytes from the volume start; 0: none).
// Metadata-area header: area start u64 @24 and size u64 @32 (bytes from the
// volume start), first raw location offset u64 @40 (from the area start) and
// size u64 @48. The text of a raw location that runs past the area's end
// continues right after the 512-byte header.
#pragma once
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/disk/extent.hpp"
#include "common/disk/universal_rw.hpp"

namespace disk {

struct pv_label {
  universal_rw_ptr device;
  std::uint64_t pv_start = 0;
  std::uint64_t label_offset = 0;
  std::uint32_t label_size = 0;
  std::uint64_t mda_header_offset = 0;
  std::uint32_t mda_header_size = 0;
  // The whole first metadata area on the disk (its header included).
  std::uint64_t metadata_area_offset = 0;
  std::uint64_t metadata_area_size = 0;
  std::string pv_uuid;
  std::string metadata_text;
};

struct physical_volume {
  std::uint64_t dev_size = 0;
  std::int32_t pe_start = 0;
  std::int32_t pe_count = 0;
  std::string id;
  std::string name;
  universal_rw_ptr device;
  std::uint64_t start_sector = 0;
  std::uint64_t start_byte = 0;  // the bound label's volume start on the device
};
using physical_volume_ptr = std::shared_ptr<physical_volume>;

struct lv_stripe {
  physical_volume_ptr pv;
  std::string pv_name;
  std::int64_t start_extent = 0;
};

struct raid_image_pair {
  std::string rmeta;
  std::string rimage;
};

struct lv_segment {
  std::int64_t start_extent = 0;
  std::int64_t extent_count = 0;
  std::string type;
  std::string metadata;
  std::string pool;
  std::int32_t chunk_size = 0;
  std::int32_t region_size = 0;
  std::int32_t stripe_count = 0;
  std::int32_t stripe_size = 0;
  std::string thin_pool;
  std::vector<lv_stripe> stripes;
  std::vector<raid_image_pair> raid_images;

  // Every stripe holds the whole segment (linear areas, mirror legs).
  bool leg_layout() const;
  // Chunks of stripe_size sectors spread round the stripes.
  bool striped_layout() const;
};

class volume_group;

class logical_volume {
 public:
  std::int32_t segment_count = 0;
  volume_group* group = nullptr;
  std::string id;
  std::string name;
  std::int32_t extent_size = 0;
  std::vector<lv_segment> segments;

  // Size in bytes: the sum of the segments' extents.
  std::uint64_t size() const;
};
using logical_volume_ptr = std::shared_ptr<logical_volume>;

class volume_group {
 public:
  std::string name;
  std::string id;
  std::int32_t extent_size = 0;
  std::int32_t seqno = 0;
  std::int32_t max_lv = 0;
  std::int32_t max_pv = 0;
  std::vector<physical_volume_ptr> physical_volumes;
  std::vector<logical_volume_ptr> logical_volumes;

  physical_volume_ptr find_physical_volume(const std::string& uuid) const;
  physical_volume_ptr add_physical_volume(const std::string& name, const std::string& id, std::uint64_t dev_size,
                                          std::int32_t pe_start, std::int32_t pe_count);
  logical_volume_ptr add_logical_volume(const std::string& id, std::int32_t segment_count, const std::string& name);
  // Resolves stripes; returns the volumes whose every segment has a bound
  // stripe and appends the others to `others`.
  std::vector<logical_volume_ptr> split_logical_volumes(std::vector<logical_volume_ptr>& others);
};
using volume_group_ptr = std::shared_ptr<volume_group>;

class logical_volume_manager {
 public:
  logical_volume_manager() = default;
  virtual ~logical_volume_manager() = default;

  // Probes a byte offset of a whole-disk reader for a physical volume; true
  // when a label was found and its metadata parsed.
  bool scan_pv(const universal_rw_ptr& device, std::uint64_t start);
  // Adds the groups and volumes of one metadata text; false when it is not
  // a volume group's metadata.
  bool parse_metadata(const std::string& text);

  volume_group_ptr find_volume_group(const std::string& id) const;
  volume_group_ptr add_volume_group(const std::string& id, const std::string& name, std::int32_t seqno,
                                    std::int32_t extent_size);
  std::map<std::string, std::set<std::wstring>> get_volume_group_devices() const;
  bool uses_pool_or_raid(const std::wstring& path);
  // Ranges of every device the LVM needs: labels, metadata, the used blocks
  // of file systems in logical volumes and the whole of other volumes.
  std::map<std::wstring, extent_list> get_used_extents();

  const std::vector<pv_label>& labels() const { return labels_; }
  const std::vector<volume_group_ptr>& groups() const { return groups_; }

 private:
  void bind_labels();

  std::vector<pv_label> labels_;
  std::vector<volume_group_ptr> groups_;
};

// A logical volume as a read-only reader; reads go to the disks that hold it.
class logical_volume_rw : public universal_rw {
 public:
  static universal_rw_ptr create(const logical_volume_ptr& volume);
  explicit logical_volume_rw(logical_volume_ptr volume) : volume_(std::move(volume)) {}

  std::wstring path() const override;
  using universal_rw::read;
  using universal_rw::write;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) override;
  bool write(std::uint64_t, const void*, std::uint32_t, std::uint32_t& bytes_written) override {
    bytes_written = 0;
    return false;
  }
  bool read_sectors(std::uint64_t first_sector, std::uint32_t count, void* buffer, std::uint32_t& sectors_read) override;
  bool write_sectors(std::uint64_t, const void*, std::uint32_t, std::uint32_t& sectors_written) override {
    sectors_written = 0;
    return false;
  }
  universal_rw_ptr clone() override { return create(volume_); }
  std::uint32_t sector_size() const override { return 512; }

  // Device byte ranges that hold a byte range of the volume.
  std::map<std::wstring, extent_list> map_range(std::uint64_t start, std::uint64_t length) const;
  std::map<std::wstring, extent_list> map_extents(const extent_list& ranges) const;

 private:
  logical_volume_ptr volume_;
};

}  // namespace disk
