/*
 * Reads an NTFS volume straight from a disk through a reader-writer: boot sector, file records,
 * attributes with their cluster runs, the cluster bitmap and directory indexes. volume::open
 * derives the sizes and finds the MFT, and the other volume methods rely on both. A file record is
 * fetched as raw bytes, has its update sequence undone, is split into attributes, and is then
 * completed from the records its attribute list names. Non-resident content goes from byte offset
 * to virtual cluster to disk cluster. Name lookup walks the index tree from the root attribute
 * down into index blocks and opens the record that a match refers to.
 */
#include "common/disk/ntfs_parser.hpp"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <set>

#include "common/disk/le.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"

namespace ntfs {

using disk::le16;
using disk::le32;
using disk::le64;
using disk::power_of_two;

namespace {
constexpr std::uint32_t end_marker = 0xFFFFFFFF;
// Long enough to cover the resident header fields that parse() reads, the last of which is the
// 16-bit value offset at 0x14.
constexpr std::uint32_t min_attribute_length = 24;
// Caps the allocation that a size field on disk can cause, and keeps that size within the 32-bit
// length that read() takes.
constexpr std::uint64_t max_attribute_list = 0x4000000;
// Counted in bytes of bitmap; each byte describes eight clusters.
constexpr std::uint32_t bitmap_chunk = 0x4000000;
// A file reference holds the record number in its low 48 bits and a sequence number in the high
// 16.
constexpr std::uint64_t reference_mask = 0xFFFFFFFFFFFFull;
constexpr int max_index_depth = 32;

const unsigned char* u8p(const std::string& s) { return disk::bytes_of(s); }

// Record and index sizes: positive counts clusters, otherwise 2^-value.
std::uint64_t record_size(std::int8_t value, std::uint32_t bytes_per_cluster) {
  // With 4096-byte clusters a value of 1 gives 4096, while -10 (stored as 0xF6) gives 2^10 = 1024
  // whatever the cluster size. A value of 0 gives 1, which volume::open then refuses as below 256.
  if (value > 0) return static_cast<std::uint64_t>(value) * bytes_per_cluster;
  return 1ull << ((-static_cast<int>(value)) % 32);
}

// Calls f(type, offset, length) for each attribute of a record until the end
// marker, an attribute too short to hold a header, or one that would pass
// the record's end; f answers false to stop the walk with failure.
template <class F>
bool for_each_attribute(const std::string& record, F f) {
  // The record must hold at least 0x16 bytes, because the offset of the first attribute is read
  // before any length test; read_record_bytes hands out nothing shorter than 0x30.
  const auto* r = u8p(record);
  std::size_t pos = le16(r + 0x14);
  while (pos + 8 <= record.size()) {
    const std::uint32_t type = le32(r + pos);
    if (type == end_marker) break;
    const std::uint32_t length = le32(r + pos + 4);
    // Since pos + 8 fits in the record, the subtraction cannot wrap. The minimum length also
    // guarantees progress, so a zero length cannot loop for ever.
    if (length < min_attribute_length || length > record.size() - pos) break;
    if (!f(type, pos, length)) return false;
    pos += length;
  }
  // A malformed tail ends the walk but still counts as success, so the attributes before it stay
  // usable.
  return true;
}

// Compares without regard to case, one wide character at a time. Which letters fold depends on
// towlower and so on the C locale in force.
bool names_equal(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  return true;
}
}  // namespace

// Undoes the update sequence protection in place: on disk the last two bytes of each stride are
// replaced by a sequence number, and the real bytes wait in the array. Run it once per buffer,
// before any field that may cross a stride end is read; a second run would normally fail, as the
// tails no longer hold the sequence number.
bool patch_us(unsigned char* buffer, std::size_t length) {
  if (length < 8) return false;
  const std::uint32_t usa_offset = le16(buffer + 4);
  const std::uint32_t usa_count = le16(buffer + 6);
  // The array holds the sequence number and one saved word per stride; the
  // stride follows from the count the record itself announces.
  if (usa_count < 2 || static_cast<std::size_t>(usa_offset) + usa_count * 2u > length) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"patch_us: Update Sequence array out of buffer bounds");
    return false;
  }
  // One array word is the sequence number itself. A 1024-byte record with a count of 3 has two
  // strides of 512, with tails at 510 and 1022.
  const std::size_t count = usa_count - 1;
  if (length % count != 0) return false;
  const std::size_t stride = length / count;
  if (stride < 256 || stride % 2 != 0) return false;
  const unsigned char* usn = buffer + usa_offset;
  // All tails are checked before one is changed, so a record that was only partly written is
  // refused with its bytes untouched.
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char* tail = buffer + (i + 1) * stride - 2;
    if (tail[0] != usn[0] || tail[1] != usn[1]) return false;
  }
  for (std::size_t i = 0; i < count; ++i) {
    unsigned char* tail = buffer + (i + 1) * stride - 2;
    tail[0] = usn[2 + 2 * i];
    tail[1] = usn[3 + 2 * i];
  }
  return true;
}

// ---------------------------------------------------------------- attributes

attributes::attributes(std::string header, disk::universal_rw_ptr rw, std::uint64_t partition_offset,
                       std::uint32_t bytes_per_cluster, std::uint64_t volume_clusters)
    : header_(std::move(header)),
      bytes_per_cluster_(bytes_per_cluster),
      partition_offset_(partition_offset),
      volume_clusters_(volume_clusters),
      rw_(std::move(rw)) {}

// These accessors index the header without a length test. The 24 bytes that for_each_attribute
// insists on cover the type, the resident flag and the start VCN; the last VCN and the
// non-resident size need the 0x40 bytes that parse() checks. A resident size is also right only
// after parse(), which fills value_.
std::uint32_t attributes::type() const { return le32(u8p(header_)); }
bool attributes::non_resident() const { return header_[8] != 0; }
std::uint64_t attributes::start_vcn() const { return le64(u8p(header_) + 0x10); }
std::uint64_t attributes::last_vcn() const { return le64(u8p(header_) + 0x18); }
std::uint64_t attributes::data_size() const {
  return non_resident() ? le64(u8p(header_) + 0x30) : value_.size();
}

// Must succeed before the attribute is used: it copies a resident value out of the header, or
// turns the run list of a non-resident one into runs_.
bool attributes::parse() {
  const auto* h = u8p(header_);
  if (!non_resident()) {
    const std::uint32_t length = le32(h + 0x10);
    const std::uint32_t offset = le16(h + 0x14);
    if (offset > header_.size() || length > header_.size() - offset) return false;
    value_.assign(header_, offset, length);
    return true;
  }
  if (header_.size() < 0x40) return false;
  return parse_data_runs();
}

// Each run starts with a byte whose low half is the size of the length field and whose high half
// is the size of the offset field. The bytes 21 18 34 56 mean 0x18 clusters from cluster 0x5634. A
// following 11 10 F0 means 0x10 clusters from 0x5624, as offsets are signed and relative to the
// previous run. An undecodable or truncated run ends the list and keeps the runs before it; a
// negative cluster or a run past the bound fails the attribute.
bool attributes::parse_data_runs() {
  const auto* h = u8p(header_);
  if (last_vcn() < start_vcn()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"NonResident attr: StartVCN > LastVCN, corrupt attribute");
    return false;
  }
  // Runs are numbered from 0, relative to start_vcn, so the highest number allowed is the
  // difference and not last_vcn itself.
  const std::uint64_t bound = last_vcn() - start_vcn();
  std::size_t pos = le16(h + 0x20);
  const std::size_t end = header_.size();
  std::int64_t lcn = 0;
  std::uint64_t next_vcn = 0;
  while (pos < end && h[pos] != 0) {
    const unsigned char head = h[pos];
    const unsigned length_bytes = head & 0x0F;
    const unsigned offset_bytes = head >> 4;
    if (length_bytes > 8 || offset_bytes > 8 || length_bytes == 0) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"DataRun decode error 1: 0x%02X", head);
      break;
    }
    ++pos;
    if (pos + length_bytes > end) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"DataRun decode error: length field truncated");
      break;
    }
    std::uint64_t length = 0;
    for (unsigned i = 0; i < length_bytes; ++i) length |= static_cast<std::uint64_t>(h[pos + i]) << (8 * i);
    pos += length_bytes;
    // Keeps lengths within the positive signed range.
    if (length >> 63) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"DataRun length error: %I64d", static_cast<std::int64_t>(length));
      break;
    }
    if (pos + offset_bytes > end) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"DataRun decode error: offset field truncated");
      break;
    }
    std::int64_t delta = 0;
    if (offset_bytes) {
      std::uint64_t raw = 0;
      for (unsigned i = 0; i < offset_bytes; ++i) raw |= static_cast<std::uint64_t>(h[pos + i]) << (8 * i);
      // Extends the sign from the top byte read: F0 in a one-byte field becomes -16. A full
      // eight-byte field needs no extension, and shifting by 64 bits would be undefined.
      if (offset_bytes < 8 && (h[pos + offset_bytes - 1] & 0x80)) raw |= ~0ull << (8 * offset_bytes);
      delta = static_cast<std::int64_t>(raw);
    }
    pos += offset_bytes;
    if (length == 0) break;
    // Wrapping arithmetic, then the sign test: a run before cluster 0 is corrupt.
    lcn = static_cast<std::int64_t>(static_cast<std::uint64_t>(lcn) + static_cast<std::uint64_t>(delta));
    if (lcn < 0) return false;
    auto run = std::make_shared<data_run>();
    // A run without an offset field is sparse and marked with -1. The running lcn is left as it
    // was, so the next run's offset still counts from the last run that has clusters on disk.
    run->lcn = offset_bytes ? lcn : -1;
    run->length = length;
    run->first_vcn = next_vcn;
    run->last_vcn = next_vcn + length - 1;
    // The first comparison catches a sum that wrapped past 64 bits, which the bound alone could
    // miss.
    if (run->last_vcn < next_vcn || run->last_vcn > bound) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"DataRun decode error: VCN exceeds bound");
      return false;
    }
    next_vcn += length;
    runs_.push_back(run);
  }
  return true;
}

// Reads adjacent disk clusters, or fills the buffer with zeroes for the sparse marker -1 without
// touching the disk. The buffer must hold count whole clusters.
bool attributes::read_clusters(unsigned char* buffer, std::uint64_t count, std::int64_t lcn) {
  const std::uint64_t bytes = count * bytes_per_cluster_;
  if (lcn == -1) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Sparse Data, Fill the buffer with 0");
    std::memset(buffer, 0, bytes);
    return true;
  }
  // Clusters outside the volume are never read: they belong to something else.
  if (lcn < 0 || static_cast<std::uint64_t>(lcn) > volume_clusters_ ||
      count > volume_clusters_ - static_cast<std::uint64_t>(lcn) || bytes > 0xFFFFFFFFull ||
      !disk::read_exact(*rw_, partition_offset_ + static_cast<std::uint64_t>(lcn) * bytes_per_cluster_,
                        static_cast<std::uint32_t>(bytes), buffer)) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot read cluster with LCN %I64d", lcn);
    return false;
  }
  return true;
}

// Translates a range of virtual clusters, relative to the attribute's start, into reads of its
// runs. True means only that the range and the buffer were acceptable: a failed disk read or a gap
// in the runs shows up as a smaller value in bytes, so callers must compare that with what they
// asked for.
bool attributes::read_virtual_clusters(std::uint64_t vcn, std::uint64_t count, unsigned char* buffer,
                                       std::uint64_t buffer_length, std::uint64_t& bytes) {
  bytes = 0;
  if (last_vcn() < start_vcn()) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"read_virtual_clusters: StartVCN > LastVCN, corrupt attribute");
    return false;
  }
  const std::uint64_t span = last_vcn() - start_vcn() + 1;
  // Written as a subtraction so that vcn + count cannot wrap.
  if (vcn > span || count > span - vcn) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cluster exceeds DataRun bounds");
    return false;
  }
  if (buffer_length / bytes_per_cluster_ < count) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Buffer size too small");
    return false;
  }
  // Runs were stored in ascending order without overlap, so one pass is enough. With runs 0-9 and
  // 10-19, a request for 5 clusters from 8 takes 2 from the first run and moves on to 10, then
  // takes 3 from the second.
  for (const auto& run : runs_) {
    if (count == 0) break;
    if (vcn < run->first_vcn || vcn > run->last_vcn) continue;
    const std::uint64_t n = std::min(run->last_vcn - vcn + 1, count);
    const std::int64_t lcn = run->lcn == -1 ? -1 : run->lcn + static_cast<std::int64_t>(vcn - run->first_vcn);
    if (!read_clusters(buffer, n, lcn)) break;
    buffer += n * bytes_per_cluster_;
    bytes += n * bytes_per_cluster_;
    vcn += n;
    count -= n;
  }
  return true;
}

// Serves a byte range from whole-cluster reads in up to three parts. With 4096-byte clusters,
// offset 5000 and length 10000, it copies 3192 bytes from cluster 1 starting at byte 904, reads
// cluster 2 directly into the caller's buffer, and copies the last 2712 bytes from cluster 3.
bool attributes::read_nonresident(std::uint64_t offset, unsigned char* buffer, std::uint32_t length,
                                  std::uint32_t& bytes_read) {
  bytes_read = 0;
  if (length == 0) return true;
  const std::uint64_t size = data_size();
  // Starting exactly at the end succeeds with zero bytes, and a request that runs past the end is
  // shortened. The resident path in read() differs: there a non-empty read starting at the end
  // fails.
  if (offset > size) return false;
  length = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, size - offset));
  if (length == 0) return true;
  const std::uint64_t bpc = bytes_per_cluster_;
  // Scratch space for the partial clusters at either end, so that bytes outside the request never
  // reach the caller's buffer.
  std::string cluster(bpc, '\0');
  auto* one = reinterpret_cast<unsigned char*>(cluster.data());
  std::uint64_t got = 0;
  std::uint64_t vcn = offset / bpc;
  std::uint32_t in_cluster = static_cast<std::uint32_t>(offset % bpc);
  std::uint32_t done = 0;
  // Also covers a request that begins on a cluster boundary but is shorter than one cluster.
  if (in_cluster != 0 || length < bpc) {
    if (!read_virtual_clusters(vcn, 1, one, bpc, got) || got != bpc) return false;
    const std::uint32_t n = static_cast<std::uint32_t>(std::min<std::uint64_t>(bpc - in_cluster, length));
    std::memcpy(buffer, one + in_cluster, n);
    done += n;
    ++vcn;
  }
  const std::uint64_t whole = (length - done) / bpc;
  if (whole) {
    if (!read_virtual_clusters(vcn, whole, buffer + done, whole * bpc, got) || got != whole * bpc) {
      // Only the part completed earlier is reported, even if some of the whole clusters already
      // landed in the buffer.
      bytes_read = done;
      return false;
    }
    done += static_cast<std::uint32_t>(whole * bpc);
    vcn += whole;
  }
  if (done < length) {
    if (!read_virtual_clusters(vcn, 1, one, bpc, got) || got != bpc) {
      bytes_read = done;
      return false;
    }
    std::memcpy(buffer + done, one, length - done);
    done = length;
  }
  bytes_read = done;
  return true;
}

bool attributes::read(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t& bytes_read) {
  bytes_read = 0;
  if (non_resident()) return read_nonresident(offset, static_cast<unsigned char*>(buffer), length, bytes_read);
  if (length == 0) return true;
  if (offset >= value_.size()) return false;
  bytes_read = static_cast<std::uint32_t>(std::min<std::uint64_t>(length, value_.size() - offset));
  std::memcpy(buffer, value_.data() + offset, bytes_read);
  return true;
}

// ---------------------------------------------------------------- file_record

file_record::file_record(std::uint64_t number, std::string bytes, const volume& v, std::wstring name)
    : number_(number),
      bytes_per_cluster_(v.bytes_per_cluster()),
      bytes_per_record_(v.bytes_per_file_record()),
      partition_offset_(v.partition_offset()),
      volume_clusters_(v.cluster_count()),
      bytes_(std::move(bytes)),
      rw_(v.disk()),
      name_(std::move(name)) {}

attributes_ptr file_record::make_attribute(std::string header) const {
  return std::make_shared<attributes>(std::move(header), rw_, partition_offset_, bytes_per_cluster_, volume_clusters_);
}

// Gives null both when no attribute of that kind was loaded and when its list is empty. Kinds left
// out of the mask at load time look the same as absent ones.
attributes_ptr file_record::first(int index) const {
  auto it = attrs_.find(index);
  return it == attrs_.end() || it->second.empty() ? nullptr : it->second.front();
}

// The flags are the 32-bit word at 0x20 of the value, hence the minimum of 0x24 bytes. Zero also
// stands for a missing or unusable attribute.
std::uint32_t file_record::std_info_flags() const {
  auto si = first(standard_information);
  if (!si || si->non_resident() || si->value().size() < 0x24) return 0;
  return le32(u8p(si->value()) + 0x20);
}

bool file_record::is_compressed() const { return (std_info_flags() & 0x800) != 0; }
bool file_record::is_encrypted() const { return (std_info_flags() & 0x4000) != 0; }

// Puts the major number in the high byte and the minor in the low one, so version 3.1 becomes
// 0x0301. Zero means that no version was found.
std::uint16_t file_record::volume_version() const {
  auto vi = first(volume_information);
  if (!vi || vi->non_resident() || vi->value().size() < 0x0A) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(vi->value()[8]) << 8 |
                                    static_cast<unsigned char>(vi->value()[9]));
}

// Loads the attribute types that mask selects. One selected attribute that does not parse, or a
// compressed or encrypted file, makes the whole record fail.
bool file_record::parse_attributes(std::uint32_t mask) {
  return for_each_attribute(bytes_, [&](std::uint32_t type, std::size_t pos, std::uint32_t length) {
    // Maps type 0x10 to bit 0, 0x20 to bit 1 and 0x80 to bit 7, so a mask of 0x80 selects data.
    const std::uint32_t index = type / 0x10 - 1;
    if (!(mask & (1u << (index % 32)))) return true;
    // Types above 0x100 share mask bits through the modulo: 0x210 gives index 32 and tests bit 0.
    // This turns such a type away instead of filing it under an index that does not exist.
    if (index > 15) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Invalid Attribute Type: 0x%04X", type);
      return false;
    }
    auto a = make_attribute(bytes_.substr(pos, length));
    if (!a->parse()) return false;
    add(static_cast<int>(index), a);
    // Tested after add, because the flags come from the standard information attribute, which may
    // be the one just stored.
    if (is_compressed() || is_encrypted()) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Compressed and Encrypted File is not supported!");
      return false;
    }
    return true;
  });
}

// Lists where the file's data lies on the disk, in bytes and with the partition offset included.
// It is empty for resident data, which has no clusters of its own.
std::vector<data_extent> file_record::data_extents() const {
  std::vector<data_extent> out;
  auto d = first(data);
  if (!d || !d->non_resident()) return out;
  for (const auto& run : d->runs()) {
    data_extent e;
    e.file_offset = run->first_vcn * bytes_per_cluster_;
    // All bits set marks a sparse extent with no place on the disk; callers must test for it
    // before using the offset.
    e.disk_offset = run->lcn == -1 ? ~0ull : static_cast<std::uint64_t>(run->lcn) * bytes_per_cluster_ + partition_offset_;
    e.length = run->length * bytes_per_cluster_;
    out.push_back(e);
  }
  std::sort(out.begin(), out.end(), [](const data_extent& a, const data_extent& b) { return a.file_offset < b.file_offset; });
  return out;
}

bool file_record::read_data(std::uint64_t offset, void* buffer, std::uint32_t length, std::uint32_t& bytes_read) {
  bytes_read = 0;
  auto d = first(data);
  return d && d->read(offset, buffer, length, bytes_read);
}

// ---------------------------------------------------------------- volume

volume_ptr volume::open(const disk::universal_rw_ptr& rw, std::uint64_t partition_offset) {
  if (!rw) return nullptr;
  std::string boot;
  const std::uint32_t sector = std::max<std::uint32_t>(rw->sector_size(), 512);
  if (!rw->read(partition_offset, sector, boot) || boot.size() < 512) return nullptr;
  const auto* b = u8p(boot);
  if (le16(b + 0x1FE) != 0xAA55 || std::memcmp(b + 3, "NTFS", 4) != 0) return nullptr;
  auto v = std::shared_ptr<volume>(new volume());
  v->rw_ = rw;
  v->partition_offset_ = partition_offset;
  v->bytes_per_sector_ = le16(b + 0x0B);
  const std::uint32_t sectors_per_cluster = b[0x0D];
  v->bytes_per_cluster_ = v->bytes_per_sector_ * sectors_per_cluster;
  // Sizes the reader divides by and reads headers with must be sane.
  if (v->bytes_per_sector_ < 256 || v->bytes_per_sector_ > 4096 || !power_of_two(v->bytes_per_sector_) ||
      !power_of_two(sectors_per_cluster) || v->bytes_per_cluster_ > 0x200000)
    return nullptr;
  const std::uint64_t record = record_size(static_cast<std::int8_t>(b[0x40]), v->bytes_per_cluster_);
  const std::uint64_t index = record_size(static_cast<std::int8_t>(b[0x44]), v->bytes_per_cluster_);
  if (record < 256 || record > 0x10000 || !power_of_two(record) || index < 256 || index > 0x10000 ||
      !power_of_two(index))
    return nullptr;
  v->bytes_per_record_ = static_cast<std::uint32_t>(record);
  v->bytes_per_index_record_ = static_cast<std::uint32_t>(index);
  const std::uint64_t total_sectors = le64(b + 0x28);
  // A sector is at most 4096 = 2^12 bytes, so this bound keeps the multiplication below from
  // overflowing.
  if (total_sectors > (~0ull >> 12)) return nullptr;
  v->volume_size_ = total_sectors * v->bytes_per_sector_;
  const std::uint64_t mft_lcn = le64(b + 0x30);
  if (mft_lcn >= v->cluster_count()) return nullptr;
  v->mft_offset_ = mft_lcn * v->bytes_per_cluster_;

  // Mask 0x60 selects types 0x60 and 0x70, the second being the volume information that carries
  // the version. mft_data_ is still empty here, so records 3 and 0 are read by position.
  auto volume_record = v->read_file_record(3, 0x60);
  if (!volume_record) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Cannot find volume info.");
    return nullptr;
  }
  v->version_ = volume_record->volume_version();
  // Failure here is not fatal. Without mft_data_, read_raw_record goes on finding records by
  // position from the start of the MFT.
  v->mft_record_ = v->read_file_record(0, 0x80);
  if (!v->mft_record_) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Cannot find MFT file info.");
  } else {
    v->mft_data_ = v->mft_record_->first(data);
    // Keeps the two members in step: either both are set or neither is.
    if (!v->mft_data_) v->mft_record_.reset();
  }
  return v;
}

// The first sixteen records are read by position, which is what lets record 0 be loaded before its
// runs are known. Later ones go through the MFT's own data runs, since the MFT may be fragmented.
// A short or failed read gives an empty string.
std::string volume::read_raw_record(std::uint64_t number) {
  std::string bytes(bytes_per_record_, '\0');
  std::uint32_t got = 0;
  if (number > 15 && mft_data_) {
    if (number > (~0ull / bytes_per_record_) ||
        !mft_data_->read(number * bytes_per_record_, bytes.data(), bytes_per_record_, got))
      return {};
  } else {
    const std::uint64_t at = mft_offset_ + number * bytes_per_record_;
    // The test on number comes first because at may have wrapped for a huge number; once it
    // passes, at stays near the volume size.
    if (number > volume_size_ / bytes_per_record_ || at + bytes_per_record_ > volume_size_ ||
        !rw_->read(partition_offset_ + at, bytes_per_record_, bytes.data(), got))
      return {};
  }
  if (got != bytes_per_record_) return {};
  return bytes;
}

// Returns a record ready for parsing, or an empty string if it cannot be read, lacks its signature
// or fails patch_us. The 0x30 minimum covers the record number field at 0x2C.
std::string volume::read_record_bytes(std::uint64_t number) {
  std::string bytes = read_raw_record(number);
  if (bytes.size() < 0x30 || std::memcmp(bytes.data(), "FILE", 4) != 0) return {};
  auto* r = reinterpret_cast<unsigned char*>(bytes.data());
  if (!patch_us(r, bytes.size())) return {};
  // A record found by position alone, outside the first sixteen, must say
  // it is that record and in use; otherwise it is another file's.
  if (number > 15 && !mft_data_ && (le32(r + 0x2C) != static_cast<std::uint32_t>(number) || !(le16(r + 0x16) & 1)))
    return {};
  return bytes;
}

file_record_ptr volume::read_file_record(std::uint64_t number, const std::wstring& name, std::uint32_t mask) {
  std::string bytes = read_record_bytes(number);
  if (bytes.empty()) return nullptr;
  auto record = std::make_shared<file_record>(number, std::move(bytes), *this, name);
  // The two low bits add standard information, needed for the compressed and encrypted test, and
  // the attribute list, needed by the next call.
  if (!record->parse_attributes(mask | 3)) return nullptr;
  load_attribute_list(*record, mask | 3);
  return record;
}

// Adds attributes that did not fit into the base record and live in other records. It does its
// best and reports nothing back: an unreadable list or record leaves the file with the attributes
// found so far.
void volume::load_attribute_list(file_record& record, std::uint32_t mask) {
  auto list_attr = record.first(attribute_list);
  if (!list_attr) return;
  std::string list;
  if (list_attr->non_resident()) {
    const std::uint64_t size = list_attr->data_size();
    if (size == 0 || size > max_attribute_list || size > volume_size_) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"$ATTRIBUTE_LIST size out of range: %I64u", size);
      return;
    }
    list.assign(size, '\0');
    std::uint32_t got = 0;
    if (!list_attr->read(0, list.data(), static_cast<std::uint32_t>(size), got) || got != size) return;
  } else {
    list = list_attr->value();
  }
  if (list.empty()) return;
  std::set<std::uint64_t> numbers;
  const auto* l = u8p(list);
  // pos never passes the end of the list, because an entry's length is checked before it is added,
  // so the subtraction cannot wrap.
  for (std::size_t pos = 0; list.size() - pos >= 26;) {
    const std::uint32_t length = le16(l + pos + 4);
    if (length < 26) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"$ATTRIBUTE_LIST: corrupt entry (RecordLength too small)");
      break;
    }
    if (pos + 0x18 <= list.size()) {
      const std::uint64_t n = le64(l + pos + 0x10) & reference_mask;
      // The record's own attributes are already loaded and would be added twice. The set serves
      // the same end, as several entries often name one record.
      if (n != record.number()) numbers.insert(n);
    }
    // The reference was taken before this test, so a last entry whose length overruns the list
    // still contributes its record.
    if (length > list.size() - pos) break;
    pos += length;
  }
  for (std::uint64_t n : numbers) {
    std::string bytes = read_record_bytes(n);
    if (bytes.empty()) continue;
    for_each_attribute(bytes, [&](std::uint32_t type, std::size_t pos, std::uint32_t length) {
      const std::uint32_t index = type / 0x10 - 1;
      // Lists inside these records are not followed, which rules out recursion. Testing index
      // before the shift keeps the shift in range, also for type 0, whose index wraps to a huge
      // number.
      if (type != 0x20 && index <= 15 && (mask & (1u << index))) {
        auto a = record.make_attribute(bytes.substr(pos, length));
        if (a->parse()) record.add(static_cast<int>(index), a);
      }
      return true;
    });
  }
}

// Record 5 is the root directory; mask 0x300 selects types 0x90 and 0xA0, the index root and the
// index allocation.
file_record_ptr volume::root_directory() { return read_file_record(5, 0x300); }

// Turns the cluster bitmap, record 6, into disk extents of used clusters. Whenever the bitmap
// cannot be had in full, the answer is the entire volume, so that used space is never reported as
// free.
disk::extent_list volume::allocated_extents() {
  const disk::extent_list whole{{partition_offset_, volume_size_}};
  auto bitmap = read_file_record(6, 0x80);
  if (!bitmap || !bitmap->first(data)) return whole;
  const std::uint64_t clusters = cluster_count();
  const std::uint64_t bitmap_bytes = (clusters + 7) / 8;
  std::string buffer(std::min<std::uint64_t>(bitmap_bytes, bitmap_chunk), '\0');
  disk::extent_list out;
  // Takes a half-open range of clusters: bits 2 to 5 set in the byte for clusters 8-15 end up as
  // add(10, 14).
  auto add = [&](std::uint64_t first, std::uint64_t end) {
    disk::append_extent(out, first * bytes_per_cluster_ + partition_offset_, (end - first) * bytes_per_cluster_);
  };
  // The run state lives outside both loops, so a run may cross byte and chunk borders and still
  // come out as one extent.
  bool open_run = false;
  std::uint64_t run_start = 0;
  std::uint64_t done = 0;
  while (done < bitmap_bytes) {
    const std::uint32_t want = static_cast<std::uint32_t>(std::min<std::uint64_t>(buffer.size(), bitmap_bytes - done));
    std::fill(buffer.begin(), buffer.end(), '\0');
    std::uint32_t got = 0;
    // A bitmap that cannot be read to its end says nothing about the rest:
    // the volume then counts as wholly used.
    if (!bitmap->read_data(done, buffer.data(), want, got) || got != want) return whole;
    const auto* bits = u8p(buffer);
    for (std::uint32_t i = 0; i < got; ++i) {
      const std::uint64_t base = (done + i) * 8;
      const unsigned char byte = bits[i];
      // Shortcut for bytes that are all used or all free. The last byte takes it only if all of
      // its bits stand for real clusters; with 20 clusters, only bits 0 to 3 of the third byte are
      // looked at.
      if (base + 8 <= clusters && (byte == 0xFF || byte == 0x00)) {
        if (byte == 0xFF && !open_run) open_run = true, run_start = base;
        if (byte == 0x00 && open_run) open_run = false, add(run_start, base);
        continue;
      }
      for (unsigned bit = 0; bit < 8 && base + bit < clusters; ++bit) {
        const bool set = (byte >> bit) & 1;
        if (set && !open_run) open_run = true, run_start = base + bit;
        if (!set && open_run) open_run = false, add(run_start, base + bit);
      }
    }
    done += got;
  }
  // A run that reaches the last cluster has no clear bit after it to close it.
  if (open_run) add(run_start, clusters);
  return out;
}

// ---------------------------------------------------------------- lookup

file_record_ptr volume::open_reference(std::uint64_t reference, const std::wstring& name) {
  // Mask 0x384 selects types 0x30, 0x80, 0x90 and 0xA0, so the result can be read as a file or
  // passed to find_file as a directory.
  auto record = read_file_record(reference & reference_mask, name, 0x384);
  if (!record) return nullptr;
  // A stale entry names a record that now holds another file (or none):
  // its sequence number and in-use flag tell.
  const auto* r = u8p(record->bytes());
  const std::uint16_t sequence = static_cast<std::uint16_t>(reference >> 48);
  if (!(le16(r + 0x16) & 1) || (sequence != 0 && le16(r + 0x10) != sequence)) return nullptr;
  return record;
}

// Searches one index node and, through find_in_index_block, the nodes below it. It visits entries
// in stored order and enters every sub-node until a match, so the result does not depend on how
// the names are sorted. False covers both an absent name and a damaged node.
bool volume::search_node(const file_record& directory, const unsigned char* node, std::size_t node_bytes,
                         const std::wstring& name, std::uint64_t& reference, int depth, bool in_root) {
  // node points at the index node header; node_bytes is what lies behind it.
  if (node_bytes < 16) return false;
  const std::uint64_t first = le32(node);
  // Offsets count from the node header. The stated size is cut to the bytes at hand, so entries
  // cannot lead outside the buffer.
  const std::uint64_t used = std::min<std::uint64_t>(le32(node + 4), node_bytes);
  std::uint64_t sum = 0;
  for (std::uint64_t pos = first; pos + 16 <= used;) {
    const unsigned char* e = node + pos;
    const std::uint32_t length = le16(e + 8);
    const std::uint32_t key_length = le16(e + 10);
    const std::uint32_t flags = le32(e + 12);
    // The last entry of a node may be a bare header (16 bytes, or 24 with a
    // sub-node number); every other entry carries a key.
    const std::uint32_t least = (flags & 2) ? ((flags & 1) ? 24 : 16) : 17;
    if (length < least) {
      if (in_root)
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"INDEX_ROOT: invalid INDEX_ENTRY size %u", length);
      else
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"INDEX_BLOCK: invalid INDEX_ENTRY size %u", length);
      return false;
    }
    sum += length;
    if (sum > used || pos + length > used) return false;
    if (flags & 1) {
      // The sub-node number occupies the last eight bytes of the entry.
      const std::uint64_t vcn = le64(e + length - 8);
      if (find_in_index_block(directory, vcn, name, reference, depth + 1)) return true;
    }
    // The key starts at 0x10 of the entry, with its name length at 0x50 and the characters at
    // 0x52; a five-letter name needs an entry of at least 0x5C bytes. The name type at 0x51 is not
    // looked at, so a short 8.3 name matches as well as a long one.
    if (key_length != 0 && 0x52 <= length) {
      const std::size_t chars = e[0x50];
      if (chars == name.size() && 0x52 + 2 * chars <= length &&
          names_equal(platform::utf16le_to_wide(e + 0x52, 2 * chars), name)) {
        reference = le64(e);
        return true;
      }
    }
    if (flags & 2) break;
    pos += length;
  }
  return false;
}

bool volume::find_in_index_block(const file_record& directory, std::uint64_t vcn, const std::wstring& name,
                                 std::uint64_t& reference, int depth) {
  // Real trees are a handful of levels deep; a deeper chain is a loop.
  if (depth > max_index_depth) return false;
  auto alloc = directory.first(index_allocation);
  // Sub-node numbers count clusters when a block spans whole clusters, and
  // 512-byte units when clusters are larger than a block.
  const std::uint64_t unit = bytes_per_index_record_ >= bytes_per_cluster_ ? bytes_per_cluster_ : 512;
  // Besides refusing blocks past the end, this keeps vcn * unit from overflowing.
  if (!alloc || vcn > alloc->data_size() / unit) return false;
  std::string block(bytes_per_index_record_, '\0');
  std::uint32_t got = 0;
  if (!alloc->read(vcn * unit, block.data(), bytes_per_index_record_, got) ||
      got != bytes_per_index_record_)
    return false;
  auto* b = reinterpret_cast<unsigned char*>(block.data());
  if (std::memcmp(b, "INDX", 4) != 0) return false;
  if (!patch_us(b, block.size())) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Index Block parse error: Update Sequence Number");
    return false;
  }
  // The node header follows 0x18 bytes of block header, and entry offsets count from there.
  return search_node(directory, b + 0x18, block.size() - 0x18, name, reference, depth, false);
}

// Looks for one name in one directory, not a path; a null directory means the root. The directory
// must have been loaded with its index attributes, as root_directory and open_reference do, or
// nothing is found.
file_record_ptr volume::find_file(const std::wstring& name, const file_record_ptr& directory) {
  file_record_ptr dir = directory ? directory : root_directory();
  if (!dir) return nullptr;
  auto it = dir->attribute_map().find(index_root);
  if (it == dir->attribute_map().end()) return nullptr;
  for (const auto& root : it->second) {
    const std::string& value = root->value();
    // Only an index over file names (type 0x30) is searched. The 0x20 bytes are the 16-byte root
    // header plus the 16-byte node header that search_node expects.
    if (root->non_resident() || value.size() < 0x20 || le32(u8p(value)) != 0x30) continue;
    std::uint64_t reference = 0;
    // The first match decides: if its reference turns out to be stale, the result is null and the
    // search does not go on.
    if (search_node(*dir, u8p(value) + 0x10, value.size() - 0x10, name, reference, 0, true))
      return open_reference(reference, name);
  }
  return nullptr;
}

}  // namespace ntfs
