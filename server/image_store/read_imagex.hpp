// The reader through which writing and cascading jobs replay one image of a
// repository: its header and journal, the per-reader journal copies that let
// several readers share the image's block files, copies to a downstream
// repository, the block files themselves and the boot-disk header.
#pragma once
#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <mutex>
#include <condition_variable>
#include <string>
#include <vector>

#include "common/image_format/data_block.hpp"
#include "common/image_format/image_records.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "tessel/windows/critical_section.hpp"

namespace server {

class read_imagex {
 public:
  read_imagex(std::shared_ptr<connection_op> source, const std::string& image_name,
              std::shared_ptr<connection_op> target, const std::string& reader_id,
              const std::list<std::wstring>& cascadings, const std::list<std::wstring>& secondary_cascadings);
  read_imagex(std::shared_ptr<connection_op> source, const std::wstring& image_name,
              std::shared_ptr<connection_op> target, const std::wstring& reader_id,
              const std::list<std::wstring>& cascadings, const std::list<std::wstring>& secondary_cascadings);

  std::shared_ptr<image_file> get_image_info();
  std::shared_ptr<image_journal> get_journal_info();
  bool journal_exists();
  std::shared_ptr<tessel::windows::lock_able_ex> get_journal_lock();
  bool replicate_image(const std::shared_ptr<image_file>& image);
  bool replicate_journal(const std::shared_ptr<image_journal>& journal, bool patient);
  bool close_journal(const std::shared_ptr<image_journal>& journal);
  std::vector<std::shared_ptr<image_journal>> get_cascadings_journal_info(bool closed);
  // The first block some downstream reader has still to apply; all ones
  // when there is none, 0 when a copy cannot be read.
  std::uint64_t get_lowest_cascading_journal();
  bool are_cascadings_closed();
  bool erase();

  // One block file, read (and copied to the target first, when there is
  // one); none when it cannot be read or stands for no bytes.
  std::shared_ptr<image_block> get_image_block(const std::wstring& name, std::int32_t& bytes);
  // The same into the caller's block (which may say where its stored bytes
  // go); false when it cannot be read or stands for no bytes.
  bool read_image_block(const std::wstring& name, image_block& block, std::int32_t& bytes);
  bool replicate_image_block(const std::wstring& name, std::int32_t& bytes);
  // Appends the data blocks a block stands for; false when its data does
  // not expand to exactly its length or its packed list does not fit.
  static bool get_data_blocks(const image_block& block, std::vector<std::shared_ptr<data_block>>& blocks);
  std::shared_ptr<data_block> get_boot_disk_header();
  bool write_boot_disk_header(const std::shared_ptr<data_block>& header);
  // The boot-disk header file ("winpe_boot_disk_header.blk") in a jobs
  // folder: read (none when missing or unreadable) and written whole.
  static std::shared_ptr<connection_op> jobs_connection();
  static std::shared_ptr<data_block> read_boot_disk_header(const std::shared_ptr<connection_op>& jobs);
  static bool save_boot_disk_header(const std::shared_ptr<connection_op>& jobs, const std::shared_ptr<data_block>& header);

  // Names of the files this reader works with.
  std::wstring journal_file() const { return image_name + L".journal"; }
  std::wstring reader_copy(const std::wstring& reader) const { return image_name + L"." + reader; }
  std::wstring closed_copy(const std::wstring& reader) const;

  // The jobs folder connection (for the boot-disk header); replaceable.
  std::shared_ptr<connection_op> jobs_folder;

 private:
  bool guarded_write(const std::shared_ptr<connection_op>& connection, const std::wstring& name,
                     const std::string& owner, imagex_base& record, int attempts);
  bool has_cascadings() const;
  std::vector<const std::list<std::wstring>*> consulted() const;

  std::wstring image_name;
  std::shared_ptr<connection_op> source;
  std::shared_ptr<connection_op> target;
  std::wstring reader_id;
  std::string reader_owner;
  const std::list<std::wstring>& cascadings;
  const std::list<std::wstring>& secondary_cascadings;
};

// One block of an image in a writing job's progress.
struct journal_position {
  std::uint64_t id = 0;
  std::uint64_t end = 0;
  std::uint64_t data = 0;
  std::wstring name;
  std::shared_ptr<void> attachment;
  std::uint32_t transport = 0;
};

// The replication state of one image within a writing or cascading job.
struct image_replication_state {
  explicit image_replication_state(std::string id) : id(std::move(id)) {}
  tessel::windows::critical_section lock;
  std::uint64_t progress = 0;
  std::uint64_t data = 0;
  std::uint64_t transport = 0;
  std::int64_t journal_id = -1;
  std::deque<std::shared_ptr<journal_position>> completeds;
  bool completed = false, canceled = false, checkpoint = false;
  std::list<std::shared_ptr<journal_position>> purggings;
  bool cdr = false;
  std::string id;
  bool header_wanted = false;
  std::string comment;
};

// What the tasks replaying one image share.
struct image_replication_context {
  image_replication_context(std::shared_ptr<image_file> image, std::shared_ptr<image_replication_state> state,
                            std::wstring reader_id, const std::list<std::wstring>& cascadings,
                            const std::list<std::wstring>& secondary_cascadings)
      : state(std::move(state)), image(std::move(image)), cascadings(cascadings),
        secondary_cascadings(secondary_cascadings), reader_id(std::move(reader_id)) {}
  tessel::windows::critical_section lock;
  std::deque<std::shared_ptr<journal_position>> waiting;
  std::list<std::shared_ptr<journal_position>> running;
  std::deque<std::shared_ptr<journal_position>> finished;
  std::mutex task_mutex, done_mutex;
  std::condition_variable task_ready, done_ready;
  std::shared_ptr<image_replication_state> state;
  std::shared_ptr<image_file> image;
  std::uint8_t stop = 0, purge = 1, tail = 0;
  const std::list<std::wstring>& cascadings;
  const std::list<std::wstring>& secondary_cascadings;
  std::wstring reader_id;
  std::shared_ptr<image_journal> journal;
  std::uint64_t value = 0;
  std::shared_ptr<data_block> boot_header;
  tessel::windows::critical_section second_lock;
};

}  // namespace server
