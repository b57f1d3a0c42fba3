// The write path of the image intake: create, open, write, write2, tag,
// the buffer test and close.
#include <filesystem>
#include <functional>
#include <chrono>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "common/image_format/counted_blocks.hpp"
#include "common/image_format/record_io.hpp"
#include "server/image_store/repository/local_connection_op.hpp"
#include "platform/utf.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "server/image_store/incoming_block.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::windows::auto_lock;

namespace {

// The owner of every repository lock the intake takes.
const std::string intake_owner = "c";

// Holds a repository lock for a scope once taken.
struct held_lock {
  std::shared_ptr<tessel::windows::lock_able_ex> lock;
  bool taken = false;
  void take() { taken = lock->lock(); }
  ~held_lock() {
    if (taken) lock->unlock();
  }
};

// A full file system (no block or no inode left, or a quota reached) is
// reported to the writer as out_of_space, so that it waits for room instead
// of taking the write for failed.
[[noreturn]] void no_room(const std::wstring& file, int error) {
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"No room for %s: %s.", file,
                    tessel::from_utf8(std::system_category().message(error)));
  throw cloud::quill::out_of_space();
}

}  // namespace

void image_operation_service_handler::write_local_copies(const std::shared_ptr<image_instance>& instance) {
  db_op->create_folder(tessel::to_wstring(instance->base));
  {
    auto_lock jm(*instance->journal_mutex);
    write_journal_copy(instance);
  }
  db_op->write_file(instance->header_path(), *instance->image_file);
}

bool image_operation_service_handler::write_journal_copy(const std::shared_ptr<image_instance>& instance) {
  std::lock_guard copy(instance->copy_mutex);
  instance->sync_count();
  if (!db_op->write_file(instance->journal_path, *instance->journal)) return false;
  // The whole copy counts what the record counted: the record starts again
  // (a record left by an earlier image of this name goes).
  if (instance->counted_record.is_open())
    instance->counted_record.clear();
  else
    db_op->remove_file(instance->counted_path());
  instance->counted_whole = 0;
  return true;
}

void image_operation_service_handler::create(std::string& _return, const cloud::quill::create_image_info& image) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::create");
  _return.clear();
  // The base is one folder of the db folder; the name an image name.
  if (!is_safe_file_name(image.base) || !is_image_name(image.name)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Refused to create the image '%s' in '%s'.",
                      tessel::from_utf8(image.name), tessel::from_utf8(image.base));
    return;
  }
  // A remote folder is probed over the network: not under the lock that
  // every other image's write takes.
  if (image.connections.empty() || !has_image_folder(image.connections)) return;
  auto_lock guard(instances_lock);
  if (stopping) return;
  std::shared_ptr<image_instance> instance;
  bool reopened = false;
  auto it = instances.find(image.name);
  if (it != instances.end() && !drop_if_gone(it->second)) {
    instance = it->second;
  } else {
    instance = image_instance::create(db_op, image.base, image.name);
    if (instance && drop_if_gone(instance)) instance.reset();
    reopened = static_cast<bool>(instance);
    if (!instance) instance = image_instance::create(image);
    if (!instance) return;
    forget_closed(image.name);
    instances[image.name] = instance;
    save_instances();
  }
  if (instance->is_direct()) {
    auto_lock il(instance->lock);
    _return = open_direct_target(instance);
    write_local_copies(instance);
  } else if (use_image_op) {
    auto_lock il(instance->lock);
    instance->connection = image_op;
  }
  auto connection = instance->connection;
  if (!connection) return;
  if (reopened) {
    _return = instance->id;
    return;
  }
  auto_lock il(instance->lock);
  write_local_copies(instance);
  held_lock lk{connection->get_lock(tessel::to_wstring(instance->name), intake_owner)};
  if (!lk.lock) return;
  try {
    lk.take();
    auto_lock nm(*instance->name_mutex);
    // A header that did not reach the repository is no image: say so.
    if (connection->write_file(tessel::to_wstring(instance->name), *instance->image_file)) _return = instance->id;
  } catch (...) {
    log_lock_failure(lk.lock);
  }
}

void image_operation_service_handler::open(std::string& _return, const std::set<cloud::quill::connection>& connections,
                                           const std::string& base_name, const std::string& name) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::open");
  _return.clear();
  if (!is_safe_file_name(base_name) || !is_image_name(name)) return;
  if (connections.empty() || !has_image_folder(connections)) return;
  auto_lock guard(instances_lock);
  if (stopping) return;
  std::shared_ptr<image_instance> instance;
  auto it = instances.find(name);
  if (it != instances.end()) {
    instance = it->second;
    if (drop_if_gone(instance)) return;
  } else {
    instance = image_instance::create(db_op, base_name, name);
    if (instance && drop_if_gone(instance)) return;
    if (!instance) {
      // An image this intake closed is opened so that its writer can close
      // it again (it was killed before it learnt of the close); it takes
      // no block.
      if (auto closed = find_closed(name)) _return = closed->id;
      return;
    }
    instances[name] = instance;
    save_instances();
  }
  auto_lock il(instance->lock);
  if (instance->is_direct()) {
    _return = open_direct_target(instance);
    return;
  }
  if (use_image_op) instance->connection = image_op;
  if (instance->connection) _return = instance->id;
}

bool image_operation_service_handler::header_gone(const std::shared_ptr<image_instance>& instance) {
  std::shared_ptr<connection_op> connection;
  {
    auto_lock il(instance->lock);
    if (instance->is_direct()) return false;
    connection = use_image_op ? image_op : instance->connection;
  }
  return connection && !connection->exists(tessel::to_wstring(instance->name));
}

bool image_operation_service_handler::image_gone(const std::string& base, const std::string& name) {
  if (!is_safe_file_name(base) || !is_image_name(name)) return true;
  auto_lock guard(instances_lock);
  auto it = instances.find(name);
  auto instance = it != instances.end() ? it->second : image_instance::create(db_op, base, name);
  if (!instance) return !find_closed(name) && !(image_op && image_op->exists(tessel::to_wstring(name)));
  return header_gone(instance);
}

bool image_operation_service_handler::drop_if_gone(const std::shared_ptr<image_instance>& instance) {
  if (!header_gone(instance)) return false;
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The image %s is no longer in the repository: it is dropped.",
                    tessel::from_utf8(instance->name));
  parsed_file_name p;
  p.kind = parsed_file_name::header;
  p.prefix = instance->base;
  p.image = instance->name;
  remove_open_image(p);
  return true;
}

bool image_operation_service_handler::buffer_full(const std::shared_ptr<image_instance>& instance,
                                                  std::uint64_t limit) {
  if (!buffering || instance->image_file->buffer_size < 20) return false;
  std::uint64_t count = instance->counted.load();
  std::uint64_t consumed = instance->consumed;
  return count > consumed && count - consumed > limit;
}

bool image_operation_service_handler::has_buffer_room(const std::shared_ptr<image_instance>& instance,
                                                      std::uint64_t limit) {
  if (buffer_full(instance, limit)) return false;
  return instance->connection ? instance->connection->is_buffer_free() : true;
}

std::pair<std::shared_ptr<image_instance>, std::shared_ptr<connection_op>>
image_operation_service_handler::writable(const std::string& image_id) {
  auto instance = get_instances(image_id);
  if (!instance) return {};
  auto_lock il(instance->lock);
  return {instance, instance->connection};
}

bool image_operation_service_handler::_is_buffer_free(const std::string& image_id, bool half) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::_is_buffer_free");
  auto_lock guard(instances_lock);
  auto instance = get_instances(image_id);
  if (!instance || instance->is_direct()) return true;
  auto_lock il(instance->lock);
  std::uint64_t limit = instance->image_file->buffer_size;
  if (half) limit = static_cast<std::uint64_t>(static_cast<double>(limit) * 0.5);
  return has_buffer_room(instance, limit);
}

bool image_operation_service_handler::is_buffer_free(const std::string& image_id) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::is_buffer_free");
  return _is_buffer_free(image_id, true);
}

void image_operation_service_handler::flush_journal(const std::shared_ptr<image_instance>& instance,
                                                    const std::shared_ptr<connection_op>& connection) {
  // A journal that finds no room refuses the next block (see
  // refuse_without_room); the blocks it would have counted are already
  // counted in the db folder and stay acknowledged.
  auto write = [&] {
    instance->sync_count();
    bool written = connection->write_file(instance->journal_name, *instance->journal);
    int error = connection_op::last_write_error();
    if (written) instance->repository_count = instance->journal->block_count;
    instance->journal_out_of_room = !written && connection_op::out_of_room(error);
    if (instance->journal_out_of_room)
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"No room for %s: %s.", instance->journal_name,
                        tessel::from_utf8(std::system_category().message(error)));
  };
  if (instance->consumed > 0) {
    auto_lock jm(*instance->journal_mutex);
    write();
    return;
  }
  held_lock lk{connection->get_lock(instance->journal_name, intake_owner)};
  if (!lk.lock) return;
  try {
    lk.take();
    auto_lock jm(*instance->journal_mutex);
    write();
  } catch (...) {
    log_lock_failure(lk.lock);
  }
}

void image_operation_service_handler::refuse_without_room(const std::shared_ptr<image_instance>& instance) {
  if (!instance->journal_out_of_room) return;
  // The repository journal could not be written for want of room: try it
  // again now, and take no block while it still cannot be.
  flush_journal(instance, instance->connection);
  if (instance->journal_out_of_room) throw cloud::quill::out_of_space();
}

void image_operation_service_handler::ask_journal(const std::shared_ptr<image_instance>& instance,
                                                  const std::shared_ptr<connection_op>& connection) {
  auto& j = instance->repository_journal;
  const std::uint64_t count = instance->counted.load();
  {
    std::lock_guard l(j.m);
    if (j.ended || count / 3 <= j.asked / 3) return;
    j.asked = count;
    if (j.queued) return;  // the write asked before is still to come, and counts this too
    j.queued = true;
  }
  {
    std::lock_guard l(journals_m);
    if (!journals_thread.joinable() && !journals_end) {
      try {
        journals_thread = std::thread([this] { write_journals(); });
      } catch (const std::system_error&) {
        // No thread to spare: written here.
      }
    }
    if (journals_thread.joinable()) {
      journals_asked.emplace_back(instance, connection);
      journals_cv.notify_one();
      return;
    }
  }
  write_journal_now(instance, connection);
}

void image_operation_service_handler::write_journal_now(const std::shared_ptr<image_instance>& instance,
                                                        const std::shared_ptr<connection_op>& connection) {
  auto& j = instance->repository_journal;
  {
    std::lock_guard l(j.m);
    j.queued = false;
    if (j.ended) return;
    j.writing = true;
  }
  // The count it is written with, at least.
  const std::uint64_t count = instance->counted.load();
  try {
    flush_journal(instance, connection);
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The journal %s could not be written.", instance->journal_name);
  }
  {
    std::lock_guard l(j.m);
    j.writing = false;
    if (count > j.tried) j.tried = count;
  }
  j.cv.notify_all();
}

void image_operation_service_handler::write_journals() {
  std::unique_lock l(journals_m);
  for (;;) {
    journals_cv.wait(l, [&] { return journals_end || !journals_asked.empty(); });
    if (journals_asked.empty()) return;  // ended, and every journal asked for written
    auto [image, connection] = std::move(journals_asked.front());
    journals_asked.pop_front();
    l.unlock();
    if (auto instance = image.lock()) write_journal_now(instance, connection);
    l.lock();
  }
}

void image_operation_service_handler::wait_journal(const std::shared_ptr<image_instance>& instance,
                                                   std::uint64_t count) {
  if (count <= 5) return;
  const std::uint64_t needed = count - 5;
  auto& j = instance->repository_journal;
  std::unique_lock l(j.m);
  j.cv.wait(l, [&] { return instance->repository_count.load() >= needed || j.tried >= needed || j.ended; });
}

void image_operation_service_handler::end_journal(image_instance& instance) {
  auto& j = instance.repository_journal;
  std::unique_lock l(j.m);
  j.ended = true;
  j.cv.wait(l, [&] { return !j.writing; });
  j.cv.notify_all();
}

namespace {
// The counted-blocks record is folded into the whole copy once it holds
// this many bytes (4096 counts), so that it stays small to read.
constexpr std::uint64_t fold_bytes = 4096 * counted_entry_size;
}  // namespace

bool image_operation_service_handler::write_count(const std::shared_ptr<image_instance>& instance,
                                                  std::uint64_t count) {
  {
    std::lock_guard copy(instance->copy_mutex);
    auto& record = instance->counted_record;
    if (!record.is_open()) {
      if (auto local = std::dynamic_pointer_cast<local_connection_op>(db_op)) {
        std::filesystem::path path = local->full_path(instance->counted_path());
        if (!path.empty() && !record.open(path, instance->counted_whole)) {
          connection_op::set_write_error(record.error());
          trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The counted-blocks record %s cannot be opened: %s.",
                            instance->counted_path(), tessel::from_utf8(std::system_category().message(record.error())));
          if (connection_op::out_of_room(record.error())) return false;
        }
      }
    }
    if (record.is_open()) {
      if (!record.append(counted_entry(count))) {
        connection_op::set_write_error(record.error());
        return false;
      }
      instance->counted = count;
      return true;
    }
  }
  // No record here (a db folder that is not a local one): the whole copy.
  auto_lock jm(*instance->journal_mutex);
  std::lock_guard copy(instance->copy_mutex);
  image_journal copy_of = *instance->journal;
  copy_of.block_count = count;
  if (!db_op->write_file(instance->journal_path, copy_of)) return false;
  instance->counted = count;
  return true;
}

bool image_operation_service_handler::count_block(const std::shared_ptr<image_instance>& instance, std::uint64_t n,
                                                  bool& led) {
  auto& q = instance->queue;
  std::unique_lock l(q.m);
  q.stored.insert(n);
  for (;;) {
    if (q.committed > n) return true;
    if (q.broken) return false;
    std::uint64_t count = q.committed;
    while (!q.leading && q.stored.count(count)) ++count;
    if (q.leading || count == q.committed) {
      // Another block writes the count, or one below this is still being
      // written: the one that finishes writes the count for all.
      q.cv.wait(l);
      continue;
    }
    q.leading = true;
    l.unlock();
    const bool ok = write_count(instance, count);
    const int error = connection_op::last_write_error();
    l.lock();
    q.leading = false;
    if (ok) {
      q.committed = count;
      q.stored.erase(q.stored.begin(), q.stored.lower_bound(count));
      led = true;
    } else {
      q.broken = true;
      q.error = error;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The count of %s cannot be written; blocks from %llu not stored.",
                        instance->journal_path, static_cast<unsigned long long>(q.committed));
    }
    q.cv.notify_all();
  }
}

bool image_operation_service_handler::take_number(const std::shared_ptr<image_instance>& instance,
                                                  const std::function<void()>& checks, numbered_block& out) {
  auto& q = instance->queue;
  {
    // After a failure, the blocks in flight end before numbering restarts.
    std::unique_lock l(q.m);
    q.cv.wait(l, [&] { return !q.broken || q.in_flight == 0; });
  }
  auto_lock il(instance->lock);
  if (stopping || !instance->connection || instance->image_file->closed) return false;
  checks();
  std::lock_guard l(q.m);
  if (q.broken && q.in_flight > 0) return false;  // a failure since the wait
  if (q.in_flight == 0) {
    q.broken = false;
    q.error = 0;
    q.stored.clear();
    q.next = q.committed;
  }
  out.number = q.next++;
  ++q.in_flight;
  out.name = instance->image_file->get_block_name(out.number);
  out.connection = instance->connection;
  return true;
}

std::unique_ptr<staged_block> image_operation_service_handler::stage_block(
    const std::shared_ptr<image_instance>& instance, const std::shared_ptr<connection_op>& connection,
    image_block& block) {
  const std::wstring near = tessel::to_wstring(instance->name) + L"-staged";
  auto staged = connection->stage_block(near, block);
  const int error = connection_op::last_write_error();
  if (!staged && connection_op::out_of_room(error)) no_room(near, error);
  return staged;
}

bool image_operation_service_handler::store_block(const std::shared_ptr<image_instance>& instance,
                                                  const numbered_block& numbered, staged_block& staged) {
  auto& q = instance->queue;
  // Leaves the queue however the block ends.
  struct leave {
    block_queue& q;
    ~leave() {
      std::lock_guard l(q.m);
      --q.in_flight;
      q.cv.notify_all();
    }
  } left{q};
  // The block's file, written and flushed before it took its number, is
  // named; its folder entry is flushed once for every block of the folder
  // that asked while the previous flush ran.
  const bool stored = staged.commit_as(numbered.name);
  const int block_error = connection_op::last_write_error();
  if (!stored) {
    {
      std::lock_guard l(q.m);
      q.broken = true;
      q.cv.notify_all();
    }
    if (connection_op::out_of_room(block_error)) no_room(numbered.name, block_error);
    return false;
  }
  // Counted in order: a restart never counts a block whose file (or one
  // below it) is not on disk, and the block is acknowledged only once the
  // count that covers it is.
  bool led = false;
  if (!count_block(instance, numbered.number, led)) {
    int error = 0;
    {
      std::lock_guard l(q.m);
      error = q.error;
    }
    if (connection_op::out_of_room(error)) no_room(instance->counted_path(), error);
    return false;
  }
  if (led) {
    std::uint64_t recorded = 0;
    {
      std::lock_guard copy(instance->copy_mutex);
      recorded = instance->counted_record.size();
    }
    if (recorded >= fold_bytes) {
      auto_lock jm(*instance->journal_mutex);
      write_journal_copy(instance);
    }
  }
  // Readers follow the repository journal at most five acknowledged blocks
  // behind: it is written apart, ahead of when a reply needs it.
  ask_journal(instance, numbered.connection);
  wait_journal(instance, numbered.number + 1);
  return true;
}

std::unique_ptr<cloud::quill::arriving_block> image_operation_service_handler::block_arriving(
    const std::string& image_id, int64_t start, std::size_t size, bool write2) {
  (void)start;
  // A block that comes in one or two steps gains nothing.
  if (size < lz4_block_builder::step || size > max_block_length) return {};
  try {
    auto [instance, connection] = writable(image_id);
    if (!instance || !connection) return {};
    {
      // A block the call would refuse for want of room is not written.
      auto_lock il(instance->lock);
      if (write2 ? !has_buffer_room(instance, instance->image_file->buffer_size)
                 : buffer_full(instance, instance->image_file->buffer_size))
        return {};
    }
    auto file = connection->grow_block(tessel::to_wstring(instance->name) + L"-staged");
    if (!file) return {};
    return std::make_unique<incoming_block>(instance, connection, std::move(file), size, !write2, compression);
  } catch (...) {
    return {};
  }
}

int32_t image_operation_service_handler::write_arrived(std::unique_ptr<cloud::quill::arriving_block> block,
                                                       const std::string& image_id, int64_t start,
                                                       const std::string& buffer) {
  return store_write(image_id, start, buffer, dynamic_cast<incoming_block*>(block.get()));
}

int32_t image_operation_service_handler::write2_arrived(std::unique_ptr<cloud::quill::arriving_block> block,
                                                        const std::string& image_id, int64_t start,
                                                        const std::string& buffer, int32_t number_of_bytes_to_write,
                                                        bool is_compressed) {
  return store_write2(image_id, start, buffer, number_of_bytes_to_write, is_compressed,
                      dynamic_cast<incoming_block*>(block.get()));
}

int32_t image_operation_service_handler::write(const std::string& image_id, const int64_t start,
                                               const std::string& buffer) {
  return store_write(image_id, start, buffer, nullptr);
}

int32_t image_operation_service_handler::store_write(const std::string& image_id, int64_t start,
                                                     const std::string& buffer, incoming_block* arrived) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::write");
  auto [instance, connection] = writable(image_id);
  if (!instance) return 0;
  if (!connection)
    return instance->is_direct() ? write_direct(instance, start, buffer, static_cast<int32_t>(buffer.size()), false)
                                 : 0;
  // An empty write has nothing to store and stores nothing.
  if (buffer.empty() || buffer.size() > max_block_length) return 0;
  {
    auto_lock il(instance->lock);
    if (buffer_full(instance, instance->image_file->buffer_size)) throw cloud::quill::out_of_space();
  }
  // Compression runs before the instance lock, so calls compress in
  // parallel; the block's file is written and flushed before it takes a
  // number (while the block arrived, when it could be).
  std::shared_ptr<image_block> block = std::make_shared<image_block>();
  std::unique_ptr<staged_block> staged;
  if (arrived && arrived->taken_for(instance, connection))
    staged = arrived->finish_write(static_cast<std::uint64_t>(start), buffer, *block);
  if (!staged) {
    block = image_block::from_data(static_cast<std::uint64_t>(start), buffer);
    staged = stage_block(instance, connection, *block);
  }
  if (!staged) return 0;
  numbered_block numbered;
  if (!take_number(
          instance,
          [&] {
            if (!instance->connection->is_buffer_free()) throw cloud::quill::out_of_space();
            refuse_without_room(instance);
          },
          numbered))
    return 0;
  return store_block(instance, numbered, *staged) ? static_cast<int32_t>(block->length) : 0;
}

namespace {
// The sizes of a block as a writer sends it: positive, and consistent with
// the bytes that came; compressed data must decode to exactly that many
// bytes, and a packed list must fill its bytes exactly.
bool acceptable_block(const image_block& block) {
  try {
    block.check();
    if (block.length == 0) return false;
    if (block.compressed) {
      std::string content = block.expand();
      if (block.start == packed_list_start) read_packed_block_list(content);
    } else if (block.start == packed_list_start) {
      read_packed_block_list(block.stored());
    }
    return true;
  } catch (const record_error& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Refused a block: %s", tessel::from_utf8(e.what()));
    return false;
  }
}
}  // namespace

int32_t image_operation_service_handler::write2(const std::string& image_id, const int64_t start,
                                                const std::string& buffer, const int32_t number_of_bytes_to_write,
                                                const bool is_compressed) {
  return store_write2(image_id, start, buffer, number_of_bytes_to_write, is_compressed, nullptr);
}

int32_t image_operation_service_handler::store_write2(const std::string& image_id, int64_t start,
                                                      const std::string& buffer, int32_t number_of_bytes_to_write,
                                                      bool is_compressed, incoming_block* arrived) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::write2");
  auto [instance, connection] = writable(image_id);
  if (!instance) return 0;
  if (!connection)
    return instance->is_direct() ? write_direct(instance, start, buffer, number_of_bytes_to_write, is_compressed) : 0;
  if (number_of_bytes_to_write <= 0 || buffer.empty()) return 0;
  image_block block;
  block.start = static_cast<std::uint64_t>(start);
  block.length = static_cast<std::uint32_t>(number_of_bytes_to_write);
  block.compressed = is_compressed ? 1 : 0;
  block.refer(buffer);
  {
    auto_lock il(instance->lock);
    if (!has_buffer_room(instance, instance->image_file->buffer_size)) throw cloud::quill::out_of_space();
  }
  // A compressed block is decoded to check it while its file is written
  // and flushed aside; any other is checked first. Either way the block
  // takes its number only once it is checked and on disk.
  std::future<bool> checked;
  if (block.compressed) {
    auto check = [&block] { return acceptable_block(block); };
    try {
      checked = std::async(std::launch::async, check);
    } catch (const std::system_error&) {  // no thread to spare: checked after the write
      checked = std::async(std::launch::deferred, check);
    }
  } else if (!acceptable_block(block)) {
    return 0;
  }
  std::unique_ptr<staged_block> staged;
  if (arrived && arrived->taken_for(instance, connection)) staged = arrived->finish_write2(buffer, block);
  if (!staged) staged = stage_block(instance, connection, block);
  if (checked.valid() && !checked.get()) return 0;
  if (!staged) return 0;
  numbered_block numbered;
  if (!take_number(instance, [&] { refuse_without_room(instance); }, numbered)) return 0;
  if (!store_block(instance, numbered, *staged)) return 0;
  // Stored but not yet acknowledged: the window a stopped server leaves open.
  if (write_delay_ms) std::this_thread::sleep_for(std::chrono::milliseconds(write_delay_ms));
  return number_of_bytes_to_write;
}

bool image_operation_service_handler::tag(const std::string& image_id) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::tag");
  auto instance = get_instances(image_id);
  if (!instance) return false;
  auto_lock il(instance->lock);
  if (!instance->connection) return instance->is_direct();
  auto_lock jm(*instance->journal_mutex);
  instance->sync_count();
  auto& journal = *instance->journal;
  if (journal.tags.empty() || journal.tags.back() != journal.block_count) {
    journal.tags.push_back(journal.block_count);
    write_journal_copy(instance);
  }
  return instance->connection->write_file(instance->journal_name, journal);
}

bool image_operation_service_handler::close(const std::string& image_id, const bool is_canceled) {
  return close3(image_id, is_canceled, false, std::string());
}

bool image_operation_service_handler::close2(const std::string& image_id, const bool is_canceled,
                                             const bool is_checkpoint) {
  return close3(image_id, is_canceled, is_checkpoint, std::string());
}

bool image_operation_service_handler::close3(const std::string& image_id, const bool is_canceled,
                                             const bool is_checkpoint, const std::string& comment) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::close3");
  auto instance = get_instances(image_id);
  if (!instance) {
    // A close repeated after a restart, of an image this intake closed:
    // it stays closed as the first close left it.
    if (!stopping && find_closed(image_id)) return true;
    erase_timeout_instances(true);
    return false;
  }
  bool ok = false;
  bool remembered = false;
  {
    auto_lock il(instance->lock);
    // The blocks that took a number end first: the closed journal counts
    // every block acknowledged.
    {
      std::unique_lock l(instance->queue.m);
      instance->queue.cv.wait(l, [&] { return instance->queue.in_flight == 0 && instance->queue.direct_writes == 0; });
    }
    // The close writes the last journal: none is written apart any more
    // (one under way ends first), unless the close fails.
    end_journal(*instance);
    // The closed header is written from a copy and becomes the instance's
    // only once the header and the journal are in the repository, so a
    // failed close is tried again in full.
    auto closed_header = [&] {
      auto h = std::make_shared<server::image_file>(*instance->image_file);
      h->closed = 1;
      h->is_canceled = is_canceled ? 1 : 0;
      h->is_checkpoint = is_checkpoint ? 1 : 0;
      if (!comment.empty()) h->attributes += tessel::from_utf8(comment);
      return h;
    };
    auto header_name = tessel::to_wstring(instance->name);
    // Writes the closed header and then the journal under the header's
    // repository lock; true when both are there.
    auto write_closed = [&](const std::shared_ptr<connection_op>& connection) {
      held_lock lk{connection->get_lock(header_name, intake_owner)};
      if (!lk.lock) return false;
      try {
        lk.take();
        auto header = closed_header();
        {
          auto_lock nm(*instance->name_mutex);
          if (!connection->write_file(header_name, *header)) return false;
        }
        instance->image_file = header;
        auto_lock jm(*instance->journal_mutex);
        instance->sync_count();
        return connection->write_file(instance->journal_name, *instance->journal);
      } catch (...) {
        log_lock_failure(lk.lock);
        return false;
      }
    };
    if (instance->connection) {
      if (instance->image_file->closed) {
        ok = true;
      } else {
        auto before = instance->image_file;
        ok = write_closed(instance->connection);
        if (!ok) instance->image_file = before;  // tried again in full next time
      }
    } else if (instance->is_direct()) {
      // A continuous image keeps its header; the others are marked closed
      // as far as the repository allows. Either way the close succeeds.
      ok = true;
      bool continuous = instance->image_file->cdr && !instance->image_file->is_non_cache_mode();
      if (!continuous && !instance->image_file->closed && image_op) write_closed(image_op);
      end_direct_gpt(*instance);
      idle_job_target(*instance);
    }
    if (!ok) {
      std::lock_guard l(instance->repository_journal.m);
      instance->repository_journal.ended = false;
    }
    if (ok) {
      // Remembered before its copies go, so that a kill from here on
      // leaves an image that is known to be closed.
      if (instance->connection)
        remembered = write_closed_record(instance->base, instance->name, instance->id);
      remove_local_copies(instance->base, instance->name);
    }
  }
  // The instance lock is released before the list lock is taken (the list
  // lock always comes first); terminate still waits for this close, which
  // holds one or the other until it ends.
  auto_lock guard(instances_lock);
  if (!ok) {
    erase_timeout_instances(true);
    return false;
  }
  erase_timeout_instances(false);
  auto it = instances.find(instance->name);
  if (it != instances.end() && it->second == instance) instances.erase(it);
  if (remembered) closed_images[instance->name] = closed_image{instance->base, instance->id, instance->updated_time};
  save_instances();
  return true;
}

}  // namespace server
