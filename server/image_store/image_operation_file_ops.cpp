// Whole-file operations of the image intake: what other servers and this
// server's jobs use to push, read and remove the files of images.
#include <map>
#include <optional>
#include <sstream>

#include "server/image_store/image_name.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::windows::auto_lock;

namespace {
// The per-file lock of a name; block files have none.
std::unique_ptr<tessel::named_mutex> file_mutex(const std::string& name, const parsed_file_name& p) {
  if (p.kind == parsed_file_name::block) return {};
  return std::make_unique<tessel::named_mutex>(name);
}

// Holds a file's mutex for the enclosing scope. A null mutex makes both ends do nothing, so
// callers treat block files like the rest. The destructor body unlocks before the member destroys
// the mutex.
struct optional_lock {
  std::unique_ptr<tessel::named_mutex> mutex;
  explicit optional_lock(std::unique_ptr<tessel::named_mutex> m) : mutex(std::move(m)) {
    if (mutex) mutex->lock();
  }
  ~optional_lock() {
    if (mutex) mutex->unlock();
  }
};
}  // namespace

// The gate a name passes here before it reaches image_op; operation serves the log line alone.
bool image_operation_service_handler::accept_name(const std::string& name, const char* operation) {
  if (is_repository_file_name(name)) return true;
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%S refused the file name '%s'.", operation, tessel::from_utf8(name));
  return false;
}

// Makes the image of a pushed header an open one. It returns nothing: when it stops early, because
// of stopping or a header that does not load, the caller still goes on to write the file.
void image_operation_service_handler::register_image(const std::string& prefix, const std::string& image,
                                                     std::istream& header) {
  auto_lock guard(instances_lock);
  if (stopping || prefix.empty() || image.empty()) return;
  auto it = instances.find(image);
  // A known image keeps its journal and counters; a repeated push of its header just sets the
  // connection. The instance lock is taken inside the list lock, the order used throughout this
  // function.
  if (it != instances.end()) {
    auto_lock il(it->second->lock);
    it->second->connection = image_op;
    return;
  }
  auto instance = image_instance::create(db_op, prefix, image);
  // Without an instance rebuilt from the db folder, the record comes from the pushed header and
  // the journal starts empty.
  if (!instance) {
    auto record = std::make_shared<server::image_file>();
    if (!record->load(header)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The header pushed for %s does not load.", tessel::from_utf8(image));
      return;
    }
    instance = std::make_shared<image_instance>();
    instance->image_file = record;
    instance->name = image;
    // The local copies go below the name's own prefix, never below a folder
    // the pushed header names.
    instance->base = prefix;
    instance->replica_id = tessel::to_utf8(record->replica_id);
    instance->journal = std::make_shared<image_journal>();
    instance->name_files();
    write_local_copies(instance);
  }
  // A closed record left behind would make reconcile_at_start take the reopened image for a closed
  // one, remove its local copies and drop it from the list.
  forget_closed(image);
  instances[image] = instance;
  save_instances();
  auto_lock il(instance->lock);
  instance->connection = image_op;
}

bool image_operation_service_handler::write_file_from_stream(const std::wstring& wide_name, std::istream& in) {
  std::string name = tessel::to_utf8(wide_name);
  if (!accept_name(name, "write_file")) return false;
  parsed_file_name p = parse_file_name(name);
  if (p.kind == parsed_file_name::block) {
    // Lack of room leaves as an exception, so a caller can tell it from the false of a refused
    // name. Blocks take no instance or file lock here.
    if (!_is_buffer_free(p.image, false)) throw cloud::quill::out_of_space();
    return image_op->write_file(wide_name, in);
  }
  // Locks in the order the write path takes them: the list (inside
  // register_image), the instance, then the file's own mutex.
  if (p.kind == parsed_file_name::header) register_image(p.prefix, p.image, in);
  // Set just for the journal of an image that is open; otherwise it stays null and the steps that
  // depend on it are skipped.
  std::shared_ptr<image_instance> open_image = p.is_journal() ? get_instances(p.image) : nullptr;
  // Declared before fm, so the file mutex is released first and the instance lock last. Both are
  // held until the repository write below has returned.
  std::optional<auto_lock> il;
  if (open_image) il.emplace(open_image->lock);
  optional_lock fm(file_mutex(name, p));
  if (open_image) {
    // Replaced only by a journal that loads whole.
    auto journal = std::make_shared<image_journal>();
    auto_lock jm(*open_image->journal_mutex);
    if (journal->load(in)) {
      open_image->journal = journal;
      // Blocks numbered from here go on after the pushed journal's count.
      auto& q = open_image->queue;
      std::lock_guard l(q.m);
      // The counters move only forward, and only with no block in flight. With committed at 5, a
      // pushed count of 8 sets committed and next to 8 and lifts counted to at least 8; a pushed
      // count of 3 replaces the journal but leaves the counters alone.
      if (q.in_flight == 0 && journal->block_count > q.committed) {
        q.committed = q.next = journal->block_count;
        std::lock_guard copy(open_image->copy_mutex);
        if (open_image->counted < journal->block_count) open_image->counted = journal->block_count;
      }
    }
  }
  return image_op->write_file(wide_name, in);
}

bool image_operation_service_handler::write_file(const std::string& name, const std::string& buffer) {
  std::stringstream in(buffer);
  return write_file_from_stream(tessel::from_utf8(name), in);
}

bool image_operation_service_handler::read_file_to_stream(const std::wstring& wide_name, std::stringstream& out) {
  std::string name = tessel::to_utf8(wide_name);
  if (!accept_name(name, "read_file")) return false;
  // The same named mutex is taken by write_file_from_stream, so a header or side file is not read
  // while a push through it is under way. Block files are read without one.
  optional_lock fm(file_mutex(name, parse_file_name(name)));
  return image_op->read_file(wide_name, out);
}

bool image_operation_service_handler::read_file_to_file_stream(const std::wstring& wide_name, std::ifstream& in) {
  std::string name = tessel::to_utf8(wide_name);
  if (!accept_name(name, "read_file")) return false;
  optional_lock fm(file_mutex(name, parse_file_name(name)));
  return image_op->read_file(wide_name, in);
}

bool image_operation_service_handler::open_reply_file(const std::string& name, std::ifstream& in) {
  return read_file_to_file_stream(tessel::from_utf8(name), in);
}

void image_operation_service_handler::read_file(std::string& _return, const std::string& name) {
  _return.clear();
  std::stringstream s;
  // A refused name or a failed read gives an empty string, which looks the same as an empty file.
  if (read_file_to_stream(tessel::from_utf8(name), s)) _return = s.str();
}

// Drops what the intake holds of an image before its repository files go. An image that is not
// open passes through too: its local copies and closed record are still removed.
void image_operation_service_handler::remove_open_image(const parsed_file_name& p) {
  std::shared_ptr<image_instance> open;
  {
    auto_lock guard(instances_lock);
    auto it = instances.find(p.image);
    if (it != instances.end()) open = it->second;
  }
  // Its journal is written no more once its files go.
  if (open) end_journal(*open);
  remove_local_copies(p.prefix, p.image);
  auto_lock guard(instances_lock);
  // forget_closed takes instances_lock again while it is held here, so that lock must stay
  // re-entrant.
  forget_closed(p.image);
  erase_timeout_instances(false);
  instances.erase(p.image);
  save_instances();
}

bool image_operation_service_handler::delete_file(const std::string& name) {
  // Nothing to delete counts as success, unlike an empty set in delete_files.
  if (name.empty()) return true;
  if (!accept_name(name, "delete_file")) return false;
  parsed_file_name p = parse_file_name(name);
  std::wstring wide_name = tessel::from_utf8(name);
  if (p.kind == parsed_file_name::header) {
    // The open state goes first, so it is gone even when remove_image then fails.
    remove_open_image(p);
    return image_op->remove_image(wide_name);
  }
  if (p.kind == parsed_file_name::block) {
    if (auto instance = get_instances(p.image)) {
      auto_lock jm(*instance->journal_mutex);
      std::uint64_t k = static_cast<std::uint64_t>(p.number);
      // consumed never goes down: deleting block 7 and then block 5 leaves it at 7. It is raised
      // before the removal, whatever that returns.
      if (k > instance->consumed) instance->consumed = k;
    }
  }
  return image_op->remove_file(wide_name);
}

// Stops at the first name that fails, without undoing earlier removals; false can therefore mean
// that part of the set is gone.
bool image_operation_service_handler::delete_files(const std::set<std::string>& files) {
  if (files.empty()) return false;
  std::map<std::string, std::uint64_t> highest;
  bool all = true;
  for (const std::string& name : files) {
    if (!accept_name(name, "delete_files")) {
      all = false;
      break;
    }
    parsed_file_name p = parse_file_name(name);
    std::wstring wide_name = tessel::from_utf8(name);
    if (p.kind == parsed_file_name::header) {
      remove_open_image(p);
      if (!image_op->remove_image(wide_name)) {
        all = false;
        break;
      }
      continue;
    }
    // A name that is no block file (a journal, a file of no image) is
    // removed too, and ends the set: a reader's set holds blocks only.
    if (!image_op->remove_file(wide_name) || p.kind != parsed_file_name::block) {
      all = false;
      break;
    }
    std::uint64_t& h = highest[p.image];
    // The set is sorted as text, where "-10" comes before "-9", so the highest number has to be
    // compared and not taken from the last name. Unlike in delete_file, only blocks whose removal
    // succeeded count.
    h = std::max(h, static_cast<std::uint64_t>(p.number));
  }
  // Also reached after an early stop, so the blocks removed until then are still recorded. Images
  // that are not open are passed over.
  for (const auto& [image, k] : highest)
    if (auto instance = get_instances(image)) {
      auto_lock jm(*instance->journal_mutex);
      if (k > instance->consumed) instance->consumed = k;
    }
  return all;
}

// False stands for the probe name, a refused name and a file that is not there alike; only the
// refused name is logged here.
bool image_operation_service_handler::is_file_ready(const std::string& name) {
  if (name == intake_probe_name) return false;
  if (!accept_name(name, "is_file_ready")) return false;
  return image_op->exists(tessel::from_utf8(name));
}

}  // namespace server
