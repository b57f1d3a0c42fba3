// One open image of the image intake: its header and journal in memory, the
// names derived from them, the locks that serialise their changes, and the
// list of open images ("images.run") that a restarted server reopens.
#pragma once
#include <atomic>
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "platform/durable_file.hpp"
#include "common/image_format/data_block.hpp"
#include "server/image_store/direct_target.hpp"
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

// The blocks of one image between the number they took and their count on
// disk. Numbers are handed out in order; a block's file is written and
// flushed without the image's lock, and the count advances over the numbers
// whose files are all on disk, one flushed count for every block that
// completed while the previous count was written.
struct block_queue {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t next = 0;       // the number the next block takes
  std::uint64_t committed = 0;  // blocks counted on disk
  std::set<std::uint64_t> stored;  // numbers above the count whose files are on disk
  std::uint64_t in_flight = 0;  // blocks that took a number and have not returned
  // Direct mode: writes to the target disk under way without the image's
  // lock.
  std::uint64_t direct_writes = 0;
  bool leading = false;         // a block is writing the count for the others
  // A block failed: a count can no longer pass its number, so the blocks
  // in flight fail too, and numbering starts again at the count once none
  // is left.
  bool broken = false;
  int error = 0;  // the system error of the failed count
};

// The repository journal of one image, written on the intake's journal
// thread: the count a write was last asked for, the count the last write
// that ended was made with (written or not), and whether one is asked or
// under way. Once ended (the image closed or removed) it is written no more.
struct journal_writes {
  std::mutex m;
  std::condition_variable cv;
  std::uint64_t asked = 0;
  std::uint64_t tried = 0;
  bool queued = false;
  bool writing = false;
  bool ended = false;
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
  // The count the repository journal was last written with.
  std::atomic<std::uint64_t> repository_count{0};
  // The last write of the repository journal found its file system full.
  std::atomic<bool> journal_out_of_room{false};
  block_queue queue;
  journal_writes repository_journal;
  // Blocks counted on disk in the db folder: by the whole journal copy and
  // the counted-blocks record beside it ("<journal_path>.count"). Changed
  // with copy_mutex held, which every write of either file takes; the
  // journal in memory takes it over when it is written (sync_count).
  std::atomic<std::uint64_t> counted{0};
  std::mutex copy_mutex;
  platform::append_file counted_record;  // opened on the first count
  std::uint64_t counted_whole = 0;       // whole bytes of the record found at load
  std::unique_ptr<tessel::named_mutex> name_mutex;
  std::unique_ptr<tessel::named_mutex> journal_mutex;
  // Highest block number a reader has removed (changed by the file
  // operations, read by the write path).
  std::atomic<std::uint64_t> consumed{0};
  std::wstring journal_name;
  std::wstring journal_path;

  std::wstring counted_path() const { return journal_path + L".count"; }
  // The journal in memory takes the count on disk (journal_mutex held).
  void sync_count() {
    std::uint64_t c = counted.load();
    if (journal->block_count < c) journal->block_count = c;
  }

  bool is_direct() const { return image_file && image_file->is_direct_mode(); }

  // Direct mode: the writing job of the image's replica id, its target
  // writer, the target disk of the image's base and (for a boot target)
  // the jobs folder and the protected first part of the disk. Bound under
  // instances_lock; the header changes under the instance lock.
  std::shared_ptr<direct_writing_job> job;
  std::shared_ptr<direct_target_writer> target;
  disk::universal_rw_ptr target_rw;
  std::uint64_t target_size = 0;
  std::shared_ptr<connection_op> jobs_op;
  std::shared_ptr<data_block> boot_header;
  // The header copy's path in the db folder: base joined with the name.
  std::wstring header_path() const;

  // A new image from a create request (no file is read or written).
  static std::shared_ptr<image_instance> create(const cloud::quill::create_image_info& info);
  // An open image rebuilt from the header and journal copies below base
  // (each read from its ".bk" when the file itself cannot be read), the
  // journal counting what its counted-blocks record counts; empty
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
