// The records of file-mode images (shared-folder protection), written by the
// protecting side and kept by the image store. They travel as the data of
// image blocks whose start holds a reserved value:
//
//   start -2  image_file_block   "FLLB"  u32 size + path (8-bit); u64 size,
//             created, modified; u32 range count; per range u64 start,
//             u32 length, u32 size + bytes; tag
//   start -3  image_files_list   "FLLS"  u32 size + JSON text; tag
//   start -4  image_missing_files "FLMS" u32 size + JSON text; tag
//   start -5  image_files_block  "FSLB"  u32 file count; per file the fields
//             of image_file_block without its tag; tag
//
// These records read every field, the tag included; every count is checked
// against the bytes left before it is used.
#pragma once
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/image_format/image_records.hpp"

namespace server {

class record_reader;
class record_writer;

inline constexpr std::uint64_t file_block_start = 0xFFFFFFFFFFFFFFFEull;
inline constexpr std::uint64_t files_list_start = 0xFFFFFFFFFFFFFFFDull;
inline constexpr std::uint64_t missing_files_start = 0xFFFFFFFFFFFFFFFCull;
inline constexpr std::uint64_t files_block_start = 0xFFFFFFFFFFFFFFFBull;

inline constexpr std::uint32_t image_files_list_tag = 0x534C4C46;     // "FLLS"
inline constexpr std::uint32_t image_file_block_tag = 0x424C4C46;     // "FLLB"
inline constexpr std::uint32_t image_missing_files_tag = 0x534D4C46;  // "FLMS"
inline constexpr std::uint32_t image_files_block_tag = 0x424C5346;    // "FSLB"

// One entry of a protected share (the fields these records carry).
struct file_info {
  std::string path;
  std::uint64_t type = 0;  // 1 folder, 0 file
  std::uint64_t size = 0;
  std::uint64_t created = 0;   // seconds since 1970-01-01 UTC
  std::uint64_t modified = 0;  // seconds since 1970-01-01 UTC
};

class image_files_list : public virtual imagex_base {
 public:
  std::map<std::string, std::shared_ptr<file_info>> files;
  std::uint32_t magic = image_files_list_tag;
  bool save(std::ostream& out) override;
  bool load(std::istream& in) override;
};

class image_missing_files : public virtual imagex_base {
 public:
  std::list<std::string> files;
  std::uint32_t magic = image_missing_files_tag;
  bool save(std::ostream& out) override;
  bool load(std::istream& in) override;
};

class image_file_block : public virtual imagex_base {
 public:
  explicit image_file_block(std::string path = {}) : path(std::move(path)) {}
  std::string path;
  std::uint64_t size = 0;
  std::uint64_t created = 0;
  std::uint64_t modified = 0;
  std::vector<block_range> ranges;
  std::uint32_t magic = image_file_block_tag;
  bool save(std::ostream& out) override;
  bool load(std::istream& in) override;

 private:
  friend class image_files_block;
  void save_fields(record_writer& w) const;
  void load_fields(record_reader& r);
};

class image_files_block : public virtual imagex_base {
 public:
  std::vector<std::shared_ptr<image_file_block>> files;
  std::uint32_t magic = image_files_block_tag;
  bool save(std::ostream& out) override;
  bool load(std::istream& in) override;
};

// The JSON form of a files list: {"files": [{"t", "p", "s", "c", "m"}, ...]},
// every value a decimal text, in key order. Reading adds each entry under
// its path (a missing or malformed number reads 0) and raises the property
// tree's errors for text that is not such a document.
std::string files_list_json(const std::map<std::string, std::shared_ptr<file_info>>& files);
void read_files_list_json(const std::string& text, std::map<std::string, std::shared_ptr<file_info>>& files);

// The data texts of the children of the node at path ("." separated), in
// child order; a missing node raises the property tree's bad-path error.
std::list<std::string> ptree_get_string_list(const boost::property_tree::ptree& tree, const std::string& path);

}  // namespace server
