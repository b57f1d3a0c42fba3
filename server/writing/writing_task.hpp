// The shared state of one disk's writing pass and the tasks that write its
// blocks. Each task takes the lowest block nobody has taken, reads it from
// the repository, writes its ranges to the target and hands it back as
// written; written blocks are merged strictly in block order into the
// disk's state, which the job saves as its progress, and the block files of
// merged blocks are deleted from the repository in batches. A task writing
// to a target reads its next block ahead on a helper thread, and merges on
// another while it writes on.
//
// A block is merged (counted as written, and its file later deleted) only
// after the target has been flushed since it was written: a power cut never
// loses a block that the progress counts.
//
// Locks, in the order they are taken: the pass lock, then the disk lock
// (re-entrant). The header lock is taken alone.
#pragma once
#include <boost/signals2/signal.hpp>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/disk/aligned_buffer.hpp"
#include "common/disk/universal_rw.hpp"
#include "common/image_format/data_block.hpp"
#include "common/image_format/image_records.hpp"
#include "server/image_store/read_imagex.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/jobs/job_message.hpp"
#include "tessel/windows/critical_section.hpp"

namespace server {

// One data block file queued for writing.
struct block_file {
  std::uint64_t index = 0;
  std::wstring name;
  // Target offset just past the last range written from the block.
  std::uint64_t end = 0;
  // Bytes written to the target from the block.
  std::uint32_t data = 0;
  // Size of the block file as read.
  std::uint32_t transport = 0;
};
using block_file_ptr = std::shared_ptr<block_file>;

// The writing state of one source disk, kept under the disk's key.
struct writing_disk {
  explicit writing_disk(std::string id) : id(std::move(id)) {}

  tessel::windows::critical_section lock;
  std::string id;
  // The image whose blocks the progress below counts (empty before the
  // first): a disk's snapshot may have its image's ancestors written first.
  std::string image;
  // The last merged block; -1 before the first.
  std::int64_t journal_id = -1;
  std::uint64_t progress = 0;
  std::uint64_t data = 0;
  std::uint64_t transport = 0;
  // Written, not yet merged (nor, maybe, flushed: a restart writes them
  // again).
  std::deque<block_file_ptr> completeds;
  // Merged, with their block files not yet deleted.
  std::vector<block_file_ptr> purggings;
  bool completed = false;
  bool canceled = false;
  bool checkpoint = false;
  bool cdr = false;
  std::string comment;
  // The target is the disk the recovery environment runs from (not saved).
  bool boot_disk = false;
  // What the tasks have written to the target so far, merged or not: its
  // bytes and the end of the furthest range (not saved; the console's
  // progress follows them between merges).
  std::uint64_t live_data = 0;
  std::uint64_t live_end = 0;
  // Bytes the image intake wrote straight onto the target since the disk
  // last completed (direct writing; not saved).
  std::uint64_t direct_data = 0;
};
using writing_disk_ptr = std::shared_ptr<writing_disk>;

// One pass over one disk, shared by its tasks.
struct writing_context {
  writing_context(writing_disk& disk, std::shared_ptr<image_file> image, std::wstring consumer,
                  std::list<std::wstring> peers, std::list<std::wstring> downstreams)
      : disk(disk), image(std::move(image)), consumer(std::move(consumer)), peers(std::move(peers)),
        downstreams(std::move(downstreams)) {}

  tessel::windows::critical_section pass_lock;
  std::deque<block_file_ptr> pending;
  std::list<block_file_ptr> in_progress;
  std::deque<block_file_ptr> failed;
  std::mutex monitor_mutex;
  std::condition_variable monitor;
  // Tasks that have ended and not yet been counted by the monitor.
  int ended = 0;
  writing_disk& disk;
  std::shared_ptr<image_file> image;
  bool stop = false;
  bool protect_customized_id = false;
  std::wstring consumer;
  std::list<std::wstring> peers;
  std::list<std::wstring> downstreams;
  std::shared_ptr<image_journal> journal;
  bool journal_failed = false;
  // The target could not be made durable, or the progress that counts the
  // merged blocks could not be saved: nothing more is merged or purged.
  bool flush_failed = false;
  // A task is merging (flushing, saving the progress, purging); the others
  // write on and leave the merge to it.
  bool merging = false;
  std::shared_ptr<data_block> boot_disk_header;
  tessel::windows::critical_section header_lock;
  // Written blocks are merged in batches: each merge flushes the target and
  // saves the progress, which costs the disk's round trips. The tick of the
  // last merge.
  std::uint64_t last_merge_tick = 0;
  // A pass without a target disk copies block files to the downstream
  // repository: a task waits here while its block is far ahead of the
  // oldest block in progress.
  std::mutex lookahead_mutex;
  std::condition_variable lookahead;
};

class writing_task : public std::enable_shared_from_this<writing_task> {
 public:
  writing_task(std::shared_ptr<connection_op> source, disk::universal_rw_ptr target, writing_context& context,
               std::uint64_t target_size, std::shared_ptr<connection_op> downstream);
  virtual ~writing_task() = default;

  boost::signals2::signal<bool(), tessel::_or<bool>> stop_requested;
  boost::signals2::signal<void()> status_changed;
  // Saves the disk's progress; false when it could not be saved durably.
  boost::signals2::signal<bool(writing_disk&)> progress_changed;
  boost::signals2::signal<void(std::int32_t, const message_format&)> message_posted;

  // The thread body: runs until the queue is empty, the pass stops or the
  // task fails; notifies the context's monitor when it ends.
  virtual void replicate();
  // Merges the disk's written blocks that follow the last merged one, after
  // making the target durable; true when at least one block was merged.
  // Before the end of the queue (at_end false, and blocks left to write) it
  // waits for a batch: at least merge_batch blocks, or merge_interval_ms
  // since the last merge. Called without the pass lock; while one task
  // merges, another's call returns at once and the merging task looks again
  // when it is done, so the run's last blocks are merged by whichever task
  // merges last.
  virtual bool merge_completed(read_imagex& reader, bool at_end = true);
  static constexpr std::size_t merge_batch = 64;
  static constexpr std::uint64_t merge_interval_ms = 5000;

  // The default batch size of the purge: 2, or 12 with consumers below.
  static std::int32_t purge_size_for(const writing_context& context);
  // The blocks whose files the purge deletes: those below lowest, when the
  // list holds more than two entries.
  static std::vector<block_file_ptr> purge_candidates(std::vector<block_file_ptr>& purggings, std::uint64_t lowest);

 protected:
  // One range of disk data as a fetched block holds it.
  struct fetched_range {
    std::uint64_t offset = 0;
    char* data = nullptr;
    std::size_t size = 0;
  };
  // One block file read from the repository and decoded into its ranges.
  // The file's stored bytes and the decoded content live in page-aligned
  // memory that the block keeps for the next file it fetches: a block's
  // single range (the usual case) goes to an unbuffered target as it lies,
  // never copied on the way.
  struct fetched_block {
    bool ok = false;
    std::int32_t bytes = 0;
    std::vector<fetched_range> ranges;
    disk::aligned_buffer stored, content;
  };
  // Reads and decodes the block file into `into`, reusing its memory.
  static void fetch_block(const block_file_ptr& block, read_imagex& reader, fetched_block& into);
  // Writes the block's ranges to the target from `fetched`: what a
  // read-ahead put there once `ahead` is ready, else the block file read
  // now.
  bool write_block(const block_file_ptr& block, read_imagex& reader, fetched_block& fetched,
                   std::future<void>* ahead = nullptr);
  // The lowest pending block not already written (those are dropped from
  // the queue); empty when none is left. Under the pass lock.
  block_file_ptr take_pending();
  // Without a target disk: copies the block file to the downstream
  // repository, at most lookahead_limit blocks ahead of the oldest block in
  // progress.
  bool copy_block(const block_file_ptr& block, read_imagex& reader);
  static constexpr std::uint64_t lookahead_limit = 20;
  static constexpr std::uint64_t lookahead_wait_ms = 30000;
  // The length of the run of written blocks that follows the last merged
  // one (0 once a block has failed); under the pass and disk locks, with
  // the written blocks sorted.
  std::size_t mergeable_count() const;
  bool write_range(const block_file_ptr& block, fetched_range& range, read_imagex& reader);
  void protect_customized_id(fetched_range& range);
  void purge(read_imagex& reader);
  void post(std::int32_t level, const message_format& message);

  std::shared_ptr<connection_op> source;
  disk::universal_rw_ptr target;
  writing_context& context;
  std::uint64_t target_size;
  std::shared_ptr<connection_op> downstream;
  std::int32_t purge_size = 2;
};

}  // namespace server
