// The write path of the image intake: create, open, write, write2, tag,
// the buffer test and close.
#include <future>
#include <sstream>
#include <system_error>

#include "common/image_format/record_io.hpp"
#include "platform/utf.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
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
  db_op->write_file(instance->journal_path, *instance->journal);
  db_op->write_file(instance->header_path(), *instance->image_file);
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
  auto_lock guard(instances_lock);
  if (stopping || image.connections.empty() || !has_image_folder(image.connections)) return;
  std::shared_ptr<image_instance> instance;
  bool reopened = false;
  auto it = instances.find(image.name);
  if (it != instances.end()) {
    instance = it->second;
  } else {
    instance = image_instance::create(db_op, image.base, image.name);
    reopened = static_cast<bool>(instance);
    if (!instance) instance = image_instance::create(image);
    if (!instance) return;
    forget_closed(image.name);
    instances[image.name] = instance;
    save_instances();
  }
  if (instance->is_direct()) {
    _return = open_direct_target(instance);
    auto_lock il(instance->lock);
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
  auto_lock guard(instances_lock);
  if (stopping || connections.empty() || !has_image_folder(connections)) return;
  std::shared_ptr<image_instance> instance;
  auto it = instances.find(name);
  if (it != instances.end()) {
    instance = it->second;
  } else {
    instance = image_instance::create(db_op, base_name, name);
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

bool image_operation_service_handler::buffer_full(const std::shared_ptr<image_instance>& instance,
                                                  std::uint64_t limit) {
  if (!buffering || instance->image_file->buffer_size < 20) return false;
  std::uint64_t count = instance->journal->block_count;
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

void image_operation_service_handler::flush_journal(const std::shared_ptr<image_instance>& instance) {
  if (instance->flush_countdown != 0) {
    --instance->flush_countdown;
    return;
  }
  instance->flush_countdown = 5;
  auto& connection = instance->connection;
  // A journal that finds no room refuses the next block (see
  // refuse_without_room); the block it would have counted is already
  // counted by the db copy and stays acknowledged.
  auto write = [&] {
    bool written = connection->write_file(instance->journal_name, *instance->journal);
    int error = connection_op::last_write_error();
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
  instance->flush_countdown = 0;
  flush_journal(instance);
  if (instance->journal_out_of_room) throw cloud::quill::out_of_space();
}

bool image_operation_service_handler::store_block(const std::shared_ptr<image_instance>& instance,
                                                  image_block& block) {
  const std::uint64_t n = instance->journal->block_count;
  // The db copy of the journal is what a restart counts the blocks by: the
  // block is not stored until the copy that counts it is on disk. The copy
  // is swapped in whole and flushed; a backup beside it would add a second
  // folder flush to every block and guard nothing the swap does not.
  std::ostringstream copy;
  instance->journal->block_count = n + 1;
  const bool saved = instance->journal->save(copy);
  instance->journal->block_count = n;
  if (!saved) return false;
  // The copy is written aside and flushed while the block is written, and
  // swapped in only once the block is on disk: a restart never counts a
  // block that is not there, and the block waits for one flush less.
  auto stage = [db = db_op, path = instance->journal_path, bytes = std::move(copy).str()]() mutable {
    auto staged = db->stage_file(path, std::move(bytes));
    return std::make_pair(std::move(staged), connection_op::last_write_error());
  };
  std::future<std::pair<std::unique_ptr<staged_file>, int>> staging;
  try {
    staging = std::async(std::launch::async, stage);  // a copy: the journal's few bytes
  } catch (const std::system_error&) {  // no thread to spare: staged after the block
    staging = std::async(std::launch::deferred, std::move(stage));
  }
  const std::wstring block_name = instance->image_file->get_block_name(n);
  const bool stored = instance->connection->write_file(block_name, block);
  const int block_error = connection_op::last_write_error();
  auto [staged, stage_error] = staging.get();
  if (!stored) {
    if (connection_op::out_of_room(block_error)) no_room(block_name, block_error);
    return false;
  }
  if (!staged || !staged->commit()) {
    const int error = staged ? connection_op::last_write_error() : stage_error;
    if (connection_op::out_of_room(error)) no_room(instance->journal_path, error);
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The journal copy %s cannot be written; block %llu not stored.",
                      instance->journal_path, static_cast<unsigned long long>(n));
    return false;
  }
  instance->journal->block_count = n + 1;
  flush_journal(instance);
  return true;
}

int32_t image_operation_service_handler::write(const std::string& image_id, const int64_t start,
                                               const std::string& buffer) {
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
  // Compression runs before the instance lock, so calls compress in parallel.
  auto block = image_block::from_data(static_cast<std::uint64_t>(start), buffer);
  auto_lock il(instance->lock);
  if (!instance->connection->is_buffer_free()) throw cloud::quill::out_of_space();
  refuse_without_room(instance);
  return store_block(instance, *block) ? static_cast<int32_t>(block->length) : 0;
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
  if (!acceptable_block(block)) return 0;
  {
    auto_lock il(instance->lock);
    if (!has_buffer_room(instance, instance->image_file->buffer_size)) throw cloud::quill::out_of_space();
  }
  auto_lock il(instance->lock);
  refuse_without_room(instance);
  return store_block(instance, block) ? number_of_bytes_to_write : 0;
}

bool image_operation_service_handler::tag(const std::string& image_id) {
  tessel::plain_trace_scope trace(L"image_operation_service_handler::tag");
  auto instance = get_instances(image_id);
  if (!instance) return false;
  auto_lock il(instance->lock);
  if (!instance->connection) return instance->is_direct();
  auto_lock jm(*instance->journal_mutex);
  auto& journal = *instance->journal;
  if (journal.tags.empty() || journal.tags.back() != journal.block_count) {
    journal.tags.push_back(journal.block_count);
    db_op->write_file(instance->journal_path, journal);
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
