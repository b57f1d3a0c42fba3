// The image intake: the server side of image_operation_service. Writers
// create or open an image, stream its blocks, tag consistent points and
// close it; other servers and this server's jobs read, write and delete
// whole files of the repository. Open images are kept in memory, with
// copies of their header and journal in the db folder, and listed in
// "images.run" so that a restarted server reopens them.
//
// A block is acknowledged only after its block file and the db copy of the
// journal that counts it are on disk. Every name a peer sends is checked
// against the repository's name forms before it reaches a file system.
#pragma once
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string_view>
#include <istream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/processors/image_operation_processor.hpp"
#include "image_operation_service.h"
#include "server/image_store/compression_pool.hpp"
#include "server/image_store/direct_target.hpp"
#include "server/image_store/image_instance.hpp"
#include "server/image_store/image_name.hpp"
#include "server/image_store/repository/connection_op.hpp"

namespace server {

class incoming_block;

class image_operation_service_handler : public virtual cloud::quill::image_operation_serviceIf,
                                        public cloud::quill::file_reply_source,
                                        public cloud::quill::arriving_block_receiver {
 public:
  // The db folder beside the program and the repository named by "DAVROOT".
  image_operation_service_handler();
  // The same over the given connections (for a server with other folders).
  image_operation_service_handler(std::shared_ptr<connection_op> db_op, std::shared_ptr<connection_op> image_op);
  virtual ~image_operation_service_handler();

  // ---- image_operation_service ----
  void create(std::string& _return, const cloud::quill::create_image_info& image) override;
  void open(std::string& _return, const std::set<cloud::quill::connection>& connections, const std::string& base_name,
            const std::string& name) override;
  int32_t write(const std::string& image_id, const int64_t start, const std::string& buffer) override;
  int32_t write2(const std::string& image_id, const int64_t start, const std::string& buffer,
                 const int32_t number_of_bytes_to_write, const bool is_compressed) override;
  bool close(const std::string& image_id, const bool is_canceled) override;
  bool close2(const std::string& image_id, const bool is_canceled, const bool is_checkpoint) override;
  bool close3(const std::string& image_id, const bool is_canceled, const bool is_checkpoint,
              const std::string& comment) override;
  bool is_buffer_free(const std::string& image_id) override;
  bool tag(const std::string& image_id) override;
  bool write_file(const std::string& name, const std::string& buffer) override;
  void read_file(std::string& _return, const std::string& name) override;
  bool delete_file(const std::string& name) override;
  bool delete_files(const std::set<std::string>& files) override;
  bool is_file_ready(const std::string& name) override;

  // ---- blocks taken as they arrive ----
  // A block of a write or write2 to a repository that can write a block as
  // it arrives goes into its file as it comes; the call then finds it there.
  std::unique_ptr<cloud::quill::arriving_block> block_arriving(const std::string& image_id, int64_t start,
                                                               std::size_t size, bool write2) override;
  int32_t write_arrived(std::unique_ptr<cloud::quill::arriving_block> block, const std::string& image_id,
                        int64_t start, const std::string& buffer) override;
  int32_t write2_arrived(std::unique_ptr<cloud::quill::arriving_block> block, const std::string& image_id,
                         int64_t start, const std::string& buffer, int32_t number_of_bytes_to_write,
                         bool is_compressed) override;

  // ---- in-process file operations ----
  virtual bool write_file_from_stream(const std::wstring& name, std::istream& in);
  virtual bool read_file_to_stream(const std::wstring& name, std::stringstream& out);
  virtual bool read_file_to_file_stream(const std::wstring& name, std::ifstream& in);
  // For read_file's reply, sent from the open file.
  bool open_reply_file(const std::string& name, std::ifstream& in) override;

  // Stops intake: waits for the writes in progress; afterwards nothing is
  // created, opened or written.
  virtual void terminate();
  virtual bool is_stopping() { return stopping; }
  // Whether direct-mode images of the job are written straight to its
  // target writer now, and the release of that writer (both its active and
  // its idle entry).
  virtual bool has_job_target(const std::string& job_id);
  virtual void release_job_target(const std::string& job_id);
  // The writing job of an id that takes direct-mode images; this intake
  // knows no jobs (the server answers from its job map).
  virtual std::shared_ptr<direct_writing_job> find_direct_job(const std::string& /*job_id*/) { return {}; }
  // A checkpoint on the active target writer of the job (named by the nil
  // id, with the comment); false when the job has none.
  bool take_checkpoint(const std::string& job_id, const std::string& comment) override;
  // The folder that holds the boot-disk header file (the jobs folder
  // beside the program unless set).
  void set_jobs_folder(std::shared_ptr<connection_op> jobs);
  // Forgets the open images whose names begin with one of the prefixes
  // (and the target writers of the direct-mode ones' jobs).
  virtual void erase_instances(std::vector<std::string> prefixes);
  // Whether the image folder of a connection is reachable.
  virtual bool get_image_folder(const cloud::quill::connection& connection);
  virtual bool has_image_folder(const std::set<cloud::quill::connection>& connections);
  // The local folder lies within the image repository's root (symbolic
  // links followed).
  bool within_repository(const std::string& path);

  // The open image of a name (any letter case) or of an instance id.
  std::shared_ptr<image_instance> get_instances(const std::string& id);
  void erase_timeout_instances(bool save);

  // An image that cannot go on as it was: neither open here nor to be
  // restored from the db copies, nor closed here, nor in the repository; or
  // open (not direct) with its header gone from its repository, taken out
  // behind the intake's back with its blocks. A writer could only fail to
  // open it (or would close it without those blocks).
  bool image_gone(const std::string& base, const std::string& name);

  bool buffering_enabled() const { return buffering; }
  const std::shared_ptr<connection_op>& repository() const { return image_op; }
  const std::shared_ptr<connection_op>& db() const { return db_op; }

 protected:
  // Direct mode. Binds a direct-mode image to its writing job's target
  // writer and its target disk (under instances_lock and the instance
  // lock); the instance id when a target disk is open, else empty.
  virtual std::string open_direct_target(const std::shared_ptr<image_instance>& instance);
  // Writes a received buffer (LZ4 data that must decode to exactly length
  // bytes when compressed; a packed list of ranges when start is all
  // ones) to the target: a range inside the boot header under the instance
  // lock, the others after it, in parallel with other writes; the bytes
  // written, 0 when any part failed. A write that counts reports the buffer's size
  // to the job as received.
  virtual int32_t write_direct(const std::shared_ptr<image_instance>& instance, int64_t start,
                               const std::string& buffer, int32_t length, bool compressed);
  // One range that starts inside the boot header (instance lock held): the
  // part inside it goes to the header file, the rest to the disk; nothing
  // past the target's size. length, or 0 when anything failed (or the range
  // starts past the header).
  std::uint32_t write_protected_data(image_instance& instance, std::uint64_t offset, std::string_view data);
  // Where a range outside the boot header goes, taken under the instance
  // lock and written without it.
  struct target_place {
    disk::universal_rw_ptr rw;
    std::uint64_t size = 0;
    std::shared_ptr<direct_writing_job> job;
    std::string base;
  };
  // One range onto the target disk, nothing past its size; length, or 0
  // when it failed.
  static std::uint32_t write_target_data(const target_place& place, std::uint64_t offset, std::string_view data);

  // More than limit blocks wait for their readers (when the limit applies).
  bool buffer_full(const std::shared_ptr<image_instance>& instance, std::uint64_t limit);
  bool has_buffer_room(const std::shared_ptr<image_instance>& instance, std::uint64_t limit);
  // The open image of an id and its repository connection (none for a
  // direct-mode image).
  std::pair<std::shared_ptr<image_instance>, std::shared_ptr<connection_op>> writable(const std::string& image_id);
  bool _is_buffer_free(const std::string& image_id, bool half);
  void register_image(const std::string& prefix, const std::string& image, std::istream& header);
  // After a lock time-out: removes the lock only when its holder is gone
  // (the lock was made before this intake started).
  void break_stale_lock(const std::shared_ptr<tessel::windows::lock_able_ex>& lock);

 private:
  void construct();
  bool save_instances();
  // A block's place: its number, its file's name and the repository.
  struct numbered_block {
    std::uint64_t number = 0;
    std::wstring name;
    std::shared_ptr<connection_op> connection;
  };
  // Under the instance lock: runs checks (which may throw), then gives the
  // block the next number; false when the image takes no block now.
  bool take_number(const std::shared_ptr<image_instance>& instance, const std::function<void()>& checks,
                   numbered_block& out);
  // write and write2, with the block's file written as the block arrived
  // when arrived is not null.
  int32_t store_write(const std::string& image_id, int64_t start, const std::string& buffer, incoming_block* arrived);
  int32_t store_write2(const std::string& image_id, int64_t start, const std::string& buffer,
                       int32_t number_of_bytes_to_write, bool is_compressed, incoming_block* arrived);
  // The block's file written and flushed aside, before it has a number;
  // empty when it could not be (out_of_space when the disk is full).
  std::unique_ptr<staged_block> stage_block(const std::shared_ptr<image_instance>& instance,
                                            const std::shared_ptr<connection_op>& connection, image_block& block);
  // Names a staged block by its number; true when its file, its folder
  // entry and the count that covers it are on disk.
  bool store_block(const std::shared_ptr<image_instance>& instance, const numbered_block& numbered,
                   staged_block& staged);
  // Waits until the count covers block n, writing it for the blocks that
  // wait when none does; led is set when this block wrote a count.
  bool count_block(const std::shared_ptr<image_instance>& instance, std::uint64_t n, bool& led);
  // Puts count on disk in the db folder: appended to the counted-blocks
  // record (or, without one, in the whole journal copy).
  bool write_count(const std::shared_ptr<image_instance>& instance, std::uint64_t count);
  // Writes the whole journal copy (journal_mutex held) and starts the
  // counted-blocks record again.
  bool write_journal_copy(const std::shared_ptr<image_instance>& instance);
  // Writes the repository journal (under its locks).
  void flush_journal(const std::shared_ptr<image_instance>& instance, const std::shared_ptr<connection_op>& connection);
  // The repository journals are written on a thread of their own: a block
  // whose count passes a multiple of three asks for its image's, and a
  // block's reply waits until that journal counts at most five blocks
  // fewer than the reply acknowledges (or its write ended in failure).
  void ask_journal(const std::shared_ptr<image_instance>& instance, const std::shared_ptr<connection_op>& connection);
  void wait_journal(const std::shared_ptr<image_instance>& instance, std::uint64_t count);
  // The image's journal is written no more (closed, or removed); a write
  // under way ends first.
  void end_journal(image_instance& instance);
  void write_journal_now(const std::shared_ptr<image_instance>& instance,
                         const std::shared_ptr<connection_op>& connection);
  void write_journals();
  // Throws out_of_space while the repository journal finds no room.
  void refuse_without_room(const std::shared_ptr<image_instance>& instance);
  void write_local_copies(const std::shared_ptr<image_instance>& instance);
  void log_lock_failure(const std::shared_ptr<tessel::windows::lock_able_ex>& lock);

  // Images this intake closed, remembered (in memory under instances_lock,
  // and as "<base>\<name>.closed" in the db folder) for as long as idle
  // instances are kept, so that a writer that repeats its close after a
  // restart of either side, or opens the image again to close it, is
  // answered as the first close was.
  struct closed_image {
    std::string base;
    std::string id;
    boost::posix_time::ptime time;
  };
  // Writes the record of a closed image (durably); false when it cannot.
  bool write_closed_record(const std::string& base, const std::string& name, const std::string& id);
  // The closed image of a name or an instance id (under instances_lock).
  const closed_image* find_closed(const std::string& id);
  // Forgets a closed image whose name is used again (under instances_lock).
  void forget_closed(const std::string& name);
  // Brings the open images, "images.run", the db copies and the closed
  // records in line after a restart; listed is the number of images the
  // list named.
  void reconcile_at_start(std::size_t listed);
  void remove_local_copies(const std::string& base, const std::string& name);
  void remove_open_image(const parsed_file_name& p);
  // An open image (not direct) whose header left its repository while its
  // writer was away (a folder cleaned, a disk swapped) took its blocks with
  // it: a writer that went on would close an image without them.
  bool header_gone(const std::shared_ptr<image_instance>& instance);
  // Such an image is dropped (under instances_lock); true when it was.
  bool drop_if_gone(const std::shared_ptr<image_instance>& instance);
  bool accept_name(const std::string& name, const char* operation);

  // The job id of a direct-mode image (its replica id).
  static std::string direct_job_id(const image_instance& instance);
  // A direct-mode image closed: its job's writer turns idle.
  void idle_job_target(const image_instance& instance);
  // The data of a direct-mode image are on its target disk (a close, a
  // checkpoint): a GPT the disk outgrew ends at the disk's end. A boot
  // target's table is in its header file and stays as it is.
  static void end_direct_gpt(const image_instance& instance);

  tessel::windows::critical_section instances_lock;
  // After instances_lock, an instance lock and a job's own locks.
  std::mutex job_targets_lock;
  std::map<std::string, std::shared_ptr<direct_target_writer>> active_job_targets;
  std::map<std::string, std::shared_ptr<direct_target_writer>> idle_job_targets;
  std::shared_ptr<connection_op> jobs_op;  // guarded by job_targets_lock
  std::shared_ptr<connection_op> db_op;
  std::shared_ptr<connection_op> image_op;
  instance_map instances;
  std::map<std::string, closed_image, iless> closed_images;
  std::wstring images_run_path;
  std::atomic<bool> stopping{false};
  bool buffering = false;
  bool use_image_op = false;
  // Milliseconds each stored batch waits before it is acknowledged
  // ("IntakeWriteDelayMs" under the settings key, read once; 0 when absent):
  // lets a test stop the server at a chosen point of a copy.
  std::uint32_t write_delay_ms = 0;
  std::filesystem::file_time_type started;
  // The journal thread and the images waiting for it.
  std::mutex journals_m;
  std::condition_variable journals_cv;
  std::deque<std::pair<std::weak_ptr<image_instance>, std::shared_ptr<connection_op>>> journals_asked;
  bool journals_end = false;
  std::thread journals_thread;
  // The threads that compress the steps of arriving blocks, several at once.
  std::shared_ptr<compression_pool> compression =
      std::make_shared<compression_pool>(compression_pool::threads_for_this_machine());
  // The repository's retries end when this intake stops (not past its life).
  boost::signals2::scoped_connection stop_link;
};

}  // namespace server
