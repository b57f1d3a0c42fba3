// One open image of the image intake: its header and journal in memory, the
// names derived from them, the locks that serialise their changes, and the
// list of open images ("images.run") that a restarted server reopens.
#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/image_format/image_records.hpp"
#include "quill_types.h"
#include "server/image_store/repository/connection_op.hpp"
#include "tessel/windows/critical_section.hpp"
#include "tessel/windows/mutex.hpp"

namespace server {

// The injectable clock's present time, as the store's records keep it.
boost::posix_time::ptime store_now();

// Orders image names without regard to the case of ASCII letters.
struct iless {
  bool operator()(const std::string& a, const std::string& b) const;
};

class image_instance;
using instance_map = std::map<std::string, std::shared_ptr<image_instance>, iless>;

class image_instance {
 public:
  image_instance();

  std::string name;
  std::string base;
  std::string id;
  std::string replica_id;
  boost::posix_time::ptime created_time;
  boost::posix_time::ptime updated_time;
  tessel::windows::critical_section lock;
  std::shared_ptr<server::image_file> image_file;
  std::shared_ptr<image_journal> journal;
  std::shared_ptr<connection_op> connection;
  std::uint32_t flush_countdown = 5;
  // The last write of the repository journal found its file system full.
  bool journal_out_of_room = false;
  std::unique_ptr<tessel::named_mutex> name_mutex;
  std::unique_ptr<tessel::named_mutex> journal_mutex;
  // Highest block number a reader has removed (changed by the file
  // operations, read by the write path).
  std::atomic<std::uint64_t> consumed{0};
  std::wstring journal_name;
  std::wstring journal_path;

  bool is_direct() const { return image_file && image_file->is_direct_mode(); }
  // The header copy's path in the db folder: base joined with the name.
  std::wstring header_path() const;

  // A new image from a create request (no file is read or written).
  static std::shared_ptr<image_instance> create(const cloud::quill::create_image_info& info);
  // An open image rebuilt from the header and journal copies below base
  // (each read from its ".bk" when the file itself cannot be read); empty
  // when either is missing or base or name is empty.
  static std::shared_ptr<image_instance> create(const std::shared_ptr<connection_op>& connection,
                                                const std::string& base, const std::string& name);
  // Writes the list of open images to path (through "<path>.tmp").
  static bool save(const std::wstring& path, const instance_map& instances);
  // Reads the list; each image is rebuilt from its copies through db.
  // listed, when given, receives the number of images the list names, or
  // unreadable_list when the list exists and cannot be read.
  static constexpr std::size_t unreadable_list = ~std::size_t(0);
  static instance_map load(const std::wstring& path, const std::shared_ptr<connection_op>& db,
                           std::size_t* listed = nullptr);
  static instance_map load(const std::wstring& path);

  // Forms journal_name and journal_path and makes the two named mutexes.
  void name_files();
};

}  // namespace server
