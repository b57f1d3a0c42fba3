/*
 * Serves one reader of an image: loads the image's records under file locks, turns block files
 * into data blocks, and copies records and blocks to an optional target repository. Image and
 * journal records are written through guarded_write, which holds the file's lock across its
 * retries. Readers of the same image coordinate through files in the source: replicate_journal
 * leaves a progress copy, close_journal a closed copy, and the copies of the listed readers are
 * read back to find the lowest progress and whether all have closed. Where exceptions are caught
 * they become null, empty or false, so callers must check results.
 */
#include "server/image_store/read_imagex.hpp"

#include "common/image_format/record_io.hpp"
#include "platform/clock.hpp"
#include "server/image_store/failure_log.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"

namespace server {



namespace {

// Locks on the target's files are asked for under this fixed owner, those on the source's under
// the reader's own id.
const std::string target_owner = "c";
const wchar_t* const boot_header_name = L"winpe_boot_disk_header.blk";


// Reads one record under the file's lock.
template <class Record>
std::shared_ptr<Record> locked_read(const std::shared_ptr<connection_op>& source, const std::wstring& name,
                                    const std::string& owner) {
  if (!source->exists(name)) return {};
  try {
    auto lock = source->get_lock(name, owner);
    if (!lock) return {};
    tessel::windows::auto_lock held(*lock);
    auto record = std::make_shared<Record>();
    std::int32_t bytes = 0;
    if (source->read_file(name, *record, bytes, nullptr)) return record;
  } catch (...) {
    log_current_exception();
  }
  // A missing file, no lock object, a failed read and a logged exception all end here as null, so
  // the caller cannot tell them apart.
  return {};
}

}  // namespace

// Both cascading lists are kept as references, not copied: they must outlive the reader, and later
// changes to them show in its answers.
read_imagex::read_imagex(std::shared_ptr<connection_op> source, const std::wstring& image_name,
                         std::shared_ptr<connection_op> target, const std::wstring& reader_id,
                         const std::list<std::wstring>& cascadings,
                         const std::list<std::wstring>& secondary_cascadings)
    : jobs_folder(jobs_connection()), image_name(image_name), source(std::move(source)), target(std::move(target)),
      reader_id(reader_id), reader_owner(tessel::to_utf8(reader_id)), cascadings(cascadings),
      secondary_cascadings(secondary_cascadings) {}

read_imagex::read_imagex(std::shared_ptr<connection_op> source, const std::string& image_name,
                         std::shared_ptr<connection_op> target, const std::string& reader_id,
                         const std::list<std::wstring>& cascadings,
                         const std::list<std::wstring>& secondary_cascadings)
    : read_imagex(std::move(source), tessel::from_utf8(image_name), std::move(target), tessel::from_utf8(reader_id),
                  cascadings, secondary_cascadings) {}

// For image vol and reader r1 this gives vol.close.r1, while reader_copy gives vol.r1, so the
// closed copy never overwrites the progress copy.
std::wstring read_imagex::closed_copy(const std::wstring& reader) const {
  return tessel::wformat(L"%s%s.%s", image_name, L".close", reader);
}

// Must agree with consulted: the secondary list counts only without a target. True here therefore
// means at least one reader is listed there.
bool read_imagex::has_cascadings() const {
  return !cascadings.empty() || (!target && !secondary_cascadings.empty());
}

std::vector<const std::list<std::wstring>*> read_imagex::consulted() const {
  if (target) return {&cascadings};
  return {&cascadings, &secondary_cascadings};
}

// The lock stays held through the pauses between attempts, so 100 attempts can keep other users of
// the file out for some 99 seconds plus the writes. Exceptions from the write are left to the
// caller.
bool read_imagex::guarded_write(const std::shared_ptr<connection_op>& connection, const std::wstring& name,
                                const std::string& owner, imagex_base& record, int attempts) {
  auto lock = connection->get_lock(name, owner);
  if (!lock) return false;
  // A lock that is not granted is a write that did not happen.
  if (!lock->lock()) return false;
  // Built only after the lock was granted, so a refused lock is never unlocked, and a write that
  // throws still releases it.
  struct release {
    tessel::windows::lock_able_ex& l;
    ~release() { l.unlock(); }
  } released{*lock};
  bool ok = false;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    ok = connection->write_file(name, record);
    // Leaves before the pause after a success, after the last attempt, or once the connection is
    // asked to stop.
    if (ok || attempt == attempts || connection->stop_requested()) break;
    platform::current_clock().sleep_ms(1000);
  }
  return ok;
}

std::shared_ptr<image_file> read_imagex::get_image_info() {
  tessel::plain_trace_scope trace(L"read_imagex::get_image_info");
  return locked_read<image_file>(source, image_name, reader_owner);
}

std::shared_ptr<image_journal> read_imagex::get_journal_info() {
  tessel::plain_trace_scope trace(L"read_imagex::get_journal_info");
  return locked_read<image_journal>(source, journal_file(), reader_owner);
}

bool read_imagex::journal_exists() { return source->exists(journal_file()); }

std::shared_ptr<tessel::windows::lock_able_ex> read_imagex::get_journal_lock() {
  return source->get_lock(journal_file(), reader_owner);
}

// True also means there was nothing to do: no target, no image, or both repositories local.
bool read_imagex::replicate_image(const std::shared_ptr<image_file>& image) {
  tessel::plain_trace_scope trace(L"read_imagex::replicate_image");
  if (!target || !image) return true;
  if (!source->is_remote() && !target->is_remote()) return true;
  try {
    return guarded_write(target, image_name, target_owner, *image, 3);
  } catch (const cloud::quill::out_of_space&) {
    // Lack of space fails the copy without a log entry, unlike other exceptions.
    return false;
  } catch (...) {
    log_current_exception();
    return false;
  }
}

bool read_imagex::replicate_journal(const std::shared_ptr<image_journal>& journal, bool patient) {
  tessel::plain_trace_scope trace(L"read_imagex::replicate_journal");
  if (!journal) return true;
  int attempts = patient ? 100 : 3;
  try {
    bool ok = true;
    // The reader's own progress goes to the source first, and a failure there leaves the target
    // untouched. It is written only when other readers are listed.
    if (has_cascadings() && !guarded_write(source, reader_copy(reader_id), reader_owner, *journal, attempts))
      return false;
    if (target) {
      ok = guarded_write(target, journal_file(), target_owner, *journal, attempts);
      // A local target also gets this reader's progress copy, but only after its journal was
      // written.
      if (ok && !target->is_remote()) ok = guarded_write(target, reader_copy(reader_id), target_owner, *journal, attempts);
    }
    return ok;
  } catch (...) {
    // A copy that raised was not made.
    log_current_exception();
    return false;
  }
}

bool read_imagex::close_journal(const std::shared_ptr<image_journal>& journal) {
  tessel::plain_trace_scope trace(L"read_imagex::close_journal");
  if (!journal) return true;
  // Changes are made on a copy, so the caller's journal keeps its name and stays open.
  image_journal copy = *journal;
  copy.name += L".close";
  copy.closed = 1;
  std::wstring name = closed_copy(reader_id);
  try {
    bool ok = true;
    if (has_cascadings() && !guarded_write(source, name, reader_owner, copy, 100)) return false;
    if (target && !target->is_remote()) ok = guarded_write(target, name, target_owner, copy, 100);
    return ok;
  } catch (...) {
    log_current_exception();
    return false;
  }
}

// All or nothing: one missing, unlockable or unreadable copy empties the whole result, so a
// partial set is never mistaken for all readers.
std::vector<std::shared_ptr<image_journal>> read_imagex::get_cascadings_journal_info(bool closed) {
  tessel::plain_trace_scope trace(L"read_imagex::get_cascadings_journal_info");
  std::vector<std::shared_ptr<image_journal>> out;
  if (!source) return out;
  try {
    std::size_t wanted = 0;
    for (const auto* list : consulted()) {
      wanted += list->size();
      // The whole list is checked for existence before any lock of that list is taken.
      for (const std::wstring& reader : *list)
        if (!source->exists(closed ? closed_copy(reader) : reader_copy(reader))) return {};
      for (const std::wstring& reader : *list) {
        std::wstring name = closed ? closed_copy(reader) : reader_copy(reader);
        auto lock = source->get_lock(name, reader_owner);
        if (!lock) break;
        tessel::windows::auto_lock held(*lock);
        auto journal = std::make_shared<image_journal>();
        std::int32_t bytes = 0;
        if (!source->read_file(name, *journal, bytes, nullptr)) break;
        out.push_back(journal);
      }
      // The wanted count runs over both lists. With lists of two and one readers, out must hold 2
      // here, then 3; a break above leaves it short.
      if (out.size() != wanted) return {};
    }
  } catch (...) {
    log_current_exception();
    return {};
  }
  return out;
}

std::uint64_t read_imagex::get_lowest_cascading_journal() {
  if (!has_cascadings()) return ~0ull;
  auto copies = get_cascadings_journal_info(false);
  // No listed readers was ruled out above, so empty means a copy could not be had. Zero then
  // claims no progress for anyone; copies at 12, 7 and 9 would give 7.
  if (copies.empty()) return 0;
  std::uint64_t lowest = ~0ull;
  for (const auto& j : copies) lowest = std::min(lowest, j->block_count);
  return lowest;
}

bool read_imagex::are_cascadings_closed() {
  if (!has_cascadings()) return true;
  auto copies = get_cascadings_journal_info(true);
  // A reader that has not yet left its closed copy counts as still open.
  if (copies.empty()) return false;
  for (const auto& j : copies)
    if (!j->closed) return false;
  return true;
}

// The first three removals run in order and stop at the first failure, leaving the later files in
// place. Results of the remaining removals are ignored, since closed copies are not written for
// every reader.
bool read_imagex::erase() {
  if (!source->remove_file(image_name)) return false;
  if (!source->remove_file(journal_file())) return false;
  if (!source->remove_file(reader_copy(reader_id))) return false;
  source->remove_file(closed_copy(reader_id));
  for (const auto* list : consulted())
    for (const std::wstring& reader : *list) {
      source->remove_file(reader_copy(reader));
      source->remove_file(closed_copy(reader));
    }
  return true;
}

std::shared_ptr<image_block> read_imagex::get_image_block(const std::wstring& name, std::int32_t& bytes) {
  tessel::plain_trace_scope trace(L"read_imagex::get_image_block");
  auto block = std::make_shared<image_block>();
  if (read_image_block(name, *block, bytes)) return block;
  return {};
}

bool read_imagex::read_image_block(const std::wstring& name, image_block& block, std::int32_t& bytes) {
  try {
    // A block of length 0 gives false even though the read succeeded, so the caller's block may
    // have been filled all the same.
    return source->read_file(name, block, bytes, target) && block.length != 0;
  } catch (...) {
    log_current_exception();
  }
  return false;
}

bool read_imagex::replicate_image_block(const std::wstring& name, std::int32_t& bytes) {
  if (!target) return false;
  std::ifstream in;
  if (!source->read_file(name, in)) return false;
  // From here a stream error that sets badbit throws instead of looking like a short file; nothing
  // in this method catches it.
  in.exceptions(std::ios::badbit);
  in.seekg(0, std::ios::end);
  bytes = static_cast<std::int32_t>(static_cast<std::streamoff>(in.tellg()));
  // Measuring the size left the position at the end; without going back the copy would start
  // there.
  in.seekg(0, std::ios::beg);
  return target->write_file(name, in);
}

bool read_imagex::get_data_blocks(const image_block& block, std::vector<std::shared_ptr<data_block>>& blocks) {
  tessel::plain_trace_scope trace(L"read_imagex::get_data_blocks");
  try {
    std::string content = block.expand();
    // This start value is a marker, not a position: the content is then a list of ranges, each
    // with its own start and length. A list of three ranges appends three data blocks, an ordinary
    // block one.
    if (block.start == packed_list_start) {
      for (block_range& r : read_packed_block_list(content)) {
        auto d = std::make_shared<data_block>(r.start);
        d->length = r.length;
        d->data = std::move(r.data);
        blocks.push_back(d);
      }
    } else {
      auto d = std::make_shared<data_block>(block.start);
      d->length = block.length;
      d->data = std::move(content);
      blocks.push_back(d);
    }
    return true;
  } catch (...) {
    log_current_exception();
    return false;
  }
}

// Runs for each reader constructed, as the initial value of jobs_folder.
std::shared_ptr<connection_op> read_imagex::jobs_connection() {
  std::wstring folder = tessel::windows::get_module_folder() + L"/jobs";
  return connection_op::get_local_op(tessel::to_utf8(folder));
}

std::shared_ptr<data_block> read_imagex::read_boot_disk_header(const std::shared_ptr<connection_op>& jobs) {
  if (!jobs) return {};
  std::ifstream in;
  if (!jobs->read_file(boot_header_name, in)) return {};
  in.exceptions(std::ios::badbit);
  auto header = std::make_shared<data_block>();
  return header->read(in) ? header : nullptr;
}

bool read_imagex::save_boot_disk_header(const std::shared_ptr<connection_op>& jobs,
                                        const std::shared_ptr<data_block>& header) {
  if (!header || !jobs) return false;
  return jobs->write_file(boot_header_name, *header);
}

// Uses jobs_folder as it stands at the call, so replacing that member redirects both reading and
// writing of the header.
std::shared_ptr<data_block> read_imagex::get_boot_disk_header() { return read_boot_disk_header(jobs_folder); }

bool read_imagex::write_boot_disk_header(const std::shared_ptr<data_block>& header) {
  return save_boot_disk_header(jobs_folder, header);
}

}  // namespace server
