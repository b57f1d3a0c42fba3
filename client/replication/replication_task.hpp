// The workers of one disk's replication. They share a replication_context:
// blocks wait in `pending` (sorted by image offset), move to `in_flight` when
// a worker takes them into a batch, and end either in the progress record's
// `completeds` (the intake confirmed the batch) or in `failed`. The context
// lock is held while a batch is accounted and while the next is read, so the
// disk is read sequentially by one reader at a time; compression and sending
// run outside it, in parallel. Each worker has a companion thread: while the
// worker's batch is on its way (its one call in flight), the companion takes
// that batch's sums, accounts the batch confirmed before it, and reads and
// sums the next, which the worker sends as soon as its call is answered.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/records/replication_block.hpp"
#include "client/replication/image_writer.hpp"
#include "common/disk/universal_rw.hpp"
#include "common/jobs/completed_blocks.hpp"
#include "common/image_format/image_records.hpp"
#include "common/jobs/record_format.hpp"
#include "tessel/windows/critical_section.hpp"

namespace client::replication {

// Why the workers stopped.
enum replication_error : int {
  replication_ok = 0,
  replication_out_of_space = 1,
  replication_write_failed = 2,
  replication_read_failed = 3,
  replication_source_not_opened = 4,
};

class replication_context {
 public:
  replication_context(client_job_progress& progress, std::uint32_t max_batch_bytes, bool compress);

  tessel::windows::critical_section lock;
  std::deque<replication_block_ptr> pending;
  std::list<replication_block_ptr> in_flight;
  std::deque<replication_block_ptr> failed;

  // Workers that ended; replicate_disk waits on `wake` for it to change.
  std::mutex wake_mutex;
  std::condition_variable wake;
  std::uint64_t ended = 0;
  void notify_ended();

  client_job_progress& progress;
  std::uint32_t max_batch_bytes;
  std::atomic<bool> stop{false};
  std::atomic<bool> compress;
  std::chrono::system_clock::time_point last_keepalive;
  std::chrono::system_clock::time_point last_save;
  std::map<std::string, std::shared_ptr<disk::universal_rw>> source_readers;
  std::atomic<int> error_code{replication_ok};
  // Status saves of the workers, coalesced.
  common::save_coalescer saves;
  bool save_rarely = false;
  bool skip_done = false;
  // The region of the disk that makes the image (both 0: the whole disk),
  // and the bytes of the source, where a search for readable sectors ends.
  std::uint64_t region_start = 0;
  std::uint64_t region_length = 0;
  std::uint64_t source_size = 0;
  // Workers waiting for free space in the server's repository: the first
  // one to wait and the last one to go on tell the job.
  std::atomic<int> waiting_for_space{0};

  // Sums taken ahead: a worker that waits for the lock reads a later block
  // whose checksum is known and takes its MD5, so that the worker holding
  // the lock finds an unchanged block unchanged without reading it. One
  // entry per queued block (by `index`); made once, by the first worker,
  // under the lock, and published by `ahead_ready`.
  struct ahead_sum {
    replication_block_ptr block;  // empty: nothing to take ahead
    // The reader of the block's source file (empty: the disk); a worker
    // reads it through a clone of its own.
    std::shared_ptr<disk::universal_rw> source;
    // 0 free, 1 being taken, 2 `sum` holds the MD5, 3 left to the batch
    std::atomic<int> state{0};
    std::string sum;
    // The bytes summed, kept when the sum showed the block changed (in the
    // room its sum held): the batch sends them as they are.
    std::string bytes;
  };
  // The most blocks being summed ahead or kept with their bytes at once:
  // one for each thread that sums ahead, with the default four workers and
  // their companions.
  static constexpr int ahead_keep = 8;
  std::atomic<int> ahead_kept{0};
  // The room of kept bytes that their batches copied, for the next sums: a
  // block is then read into pages already touched, not into new ones that
  // the system zeroes first. At most ahead_keep are kept.
  std::string take_spare();
  void give_spare(std::string&& room);
  std::unique_ptr<ahead_sum[]> ahead;
  std::size_t ahead_count = 0;
  std::atomic<std::size_t> ahead_next{0};
  std::atomic<bool> ahead_ready{false};

 private:
  std::mutex spare_mutex_;
  std::vector<std::string> spare_;
};

class replication_task {
 public:
  replication_task(std::shared_ptr<disk::universal_rw> reader, std::shared_ptr<image_operation_rw> writer,
                   replication_context& context);

  // The body of a worker thread.
  void replicate();
  // The reader of a block: the disk's, or the block's source file (opened
  // once and kept in the context). Called under the context lock.
  std::shared_ptr<disk::universal_rw> source_reader(const replication_block& block);

  replication_context* context;
  std::shared_ptr<disk::universal_rw> reader;
  std::shared_ptr<image_operation_rw> writer;
  std::function<bool()> canceled;
  std::function<void()> status_changed;
  std::function<void(int, const common::record_format&)> message;
  // A worker whose writer has not reached the server yet (a clone) does so
  // before it takes blocks: the connection is made while a connected worker
  // fills the first batch, not after the blocks were read.
  bool connects_first = false;
  int error_code = replication_ok;
  std::wstring error_text;

 private:
  bool is_canceled() const { return canceled && canceled(); }
  // Runs status_changed, unless a save that began after this worker's last
  // advance already ended.
  void save_status();
  void remove_completed();
  // The blocks of a batch whose sums are to be kept, and where their bytes
  // lie in its buffer.
  struct digest_due {
    replication_block_ptr block;
    std::size_t at;
    std::uint32_t size;
  };
  // A batch of the worker: its blocks and the packed list that carries them.
  // A worker has two: the one on its way, and the next, which its companion
  // takes meanwhile.
  struct batch_slot {
    std::vector<replication_block_ptr> blocks;
    std::string buffer;
    std::size_t size = 0;  // the bytes of the list in `buffer`
    std::uint32_t entries = 0;
    std::uint64_t first = 0;  // the image offset of its first entry
    bool ok = true;           // false: its read or its send failed
    int error = replication_ok;
    // The sums still to be taken of its bytes (outside the context lock).
    std::vector<digest_due> digests;
  };
  // Accounts a confirmed batch; true when the status is to be saved.
  // `keepalive_due` is set when the connection is to hear a call (only
  // unchanged blocks were confirmed for a while).
  bool advance(const std::vector<replication_block_ptr>& batch, bool& keepalive_due);
  // Fills the batch under the context lock; false when a block failed.
  // The blocks are read straight into the batch buffer as a packed list.
  bool fill(batch_slot& slot, server::packed_list_builder& list);
  // Tells the readers of the blocks the next batch can take that they are
  // to be read (under the context lock); the room their list takes.
  std::size_t announce_reads();
  // Takes the next batch of `pending` into the slot, under the context lock
  // the caller holds: false when the batch is to be given up (pending
  // empty, stop, cancellation) and nothing was taken.
  bool take_batch(batch_slot& slot, std::size_t batch_room);
  bool read_sectors(replication_block& b, disk::universal_rw& rw, server::packed_list_builder& list,
                    std::uint64_t& data_bytes);
  // Lists the queued blocks that can be read ahead (under the lock): those
  // with a known sum to compare (a changed one's bytes are kept for its
  // batch).
  void plan_ahead();
  // What one thread needs to take sums ahead: a buffer, and readers of its
  // own (the worker's own reader for the worker; a clone of it, made when
  // first needed, for its companion).
  struct ahead_reading {
    std::string buffer;
    std::shared_ptr<disk::universal_rw> disk;
    std::map<const disk::universal_rw*, std::shared_ptr<disk::universal_rw>> sources;
  };
  // Takes the context lock, summing blocks ahead with `own` while another
  // thread holds it.
  std::unique_lock<tessel::windows::critical_section> lock_context(ahead_reading& own);
  // Reads the next block ahead and takes its sum (where one is known, or
  // kept); false when none is left, or while as many changed blocks as may
  // be kept wait for their batches.
  bool sum_ahead(ahead_reading& own);
  // Whether blocks are left to be summed ahead.
  bool ahead_left() const;
  // Whether the block's sum, taken ahead, equals its known checksum; else
  // the block is left to the batch (under the lock), `changed` telling
  // whether it was read ahead and differed (or has no known sum), and
  // `entry` its entry.
  bool unchanged_ahead(const replication_block& b, bool& changed, replication_context::ahead_sum*& entry);
  // Sends the batch's list; on a failure `slot.error` tells why.
  bool send(batch_slot& slot);

  bool ignore_sector_errors_ = false;
  bool waited_for_space_ = false;
  bool counted_waiting_ = false;
  // Counts this worker among those waiting for space, or takes it out
  // (`went_on`: its write then succeeded).
  void wait_for_space(bool waiting, bool went_on);
  // Keeps the sums of the slot's blocks that are due, from its bytes at
  // `base`.
  void take_sums(batch_slot& slot, const char* base);
  // Accounts a batch under the context lock: a confirmed one's blocks are
  // done, a failed one stops the workers. True when the status is to be
  // saved; `keepalive_due` tells that the connection is to hear a call.
  bool account(batch_slot& slot, bool& keepalive_due);
  // The worker's companion thread, and what it shares with the worker. The
  // worker only sends: each batch its companion made ready, one call at a
  // time, handing each back when its call is answered. The companion
  // accounts what comes back, takes the next batch into the free slot (both
  // in one turn at the context lock) and then its sums, while the worker's
  // call is on its way; meanwhile it sums later blocks ahead.
  struct companion {
    enum slot_state { free, ready, sending, returned };
    companion(batch_slot* s, std::size_t room) : slots(s), batch_room(room) {}
    batch_slot* in(slot_state wanted) {
      for (int i = 0; i < 2; ++i)
        if (state[i] == wanted) return &slots[i];
      return nullptr;
    }
    batch_slot* const slots;  // the worker's two
    slot_state state[2] = {free, free};
    std::mutex m;
    std::condition_variable cv;
    bool more = true;   // batches may still be taken
    bool done = false;  // none is to come: the worker ends
    bool quit = false;  // the worker ended
    bool keepalive_due = false;
    const std::size_t batch_room;
    ahead_reading reading;
    std::thread thread;
  };
  void accompany(companion& c);
  // The worker's part beside its companion.
  void send_beside(companion& c);
  // A worker without a companion: accounts, takes, sums and sends in turn.
  void replicate_alone(batch_slot& slot, std::size_t batch_room);
  // The worker's own sums ahead, while it waits for the lock.
  ahead_reading ahead_;
  std::string compress_buffer_;
};

// Makes the image of a disk region a disk of its own: partition entries are
// moved to the region's image (a region after the start begins at 1 MiB) or
// cleared when they lie outside it. `first` begins with sector 0 of the
// disk. Fields that point outside the bytes leave the table as it is.
void rewrite_partition_table(std::uint64_t region_start, std::uint64_t region_length, std::string& first);
// The hex MD5 of a block's bytes, as a block's sum is kept.
std::string md5_of(const char* data, std::uint32_t size);

}  // namespace client::replication
