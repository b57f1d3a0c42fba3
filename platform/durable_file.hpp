// Durable replacement of a file: the new contents go to a temporary file
// beside the target, are flushed to disk and renamed over the target, and the
// folder is flushed, so that a crash at any instant leaves either the old or
// the new file, never a torn one. On request the file being replaced is kept
// as a backup (hard-linked aside before the swap, so the backup too is always
// whole). Every file of ours that is replaced whole goes through here.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace platform {

struct replace_options {
  // When not empty, the file being replaced (if any) is kept under this path,
  // replacing an older backup there.
  std::filesystem::path backup;
  // Permission bits of the new file.
  unsigned permissions = 0644;
  // When the target exists, give the new file the target's permission bits
  // instead of the ones above.
  bool keep_permissions = false;
};

// Flushes the entries of a folder (names made, renamed or removed in it) to
// disk. Callers that ask while a flush of the same folder runs share the
// next one: it starts after each of them asked, so it covers what each did
// before asking, and many writers of one folder pay one flush between them.
bool flush_folder_entries(const std::filesystem::path& folder);

// One replacement in progress. Write the new contents, then commit(); a
// replacement that is destroyed or discarded uncommitted leaves the target as
// it was and removes its temporary file. Methods return false on failure and
// keep the system error number in error().
class durable_file {
 public:
  explicit durable_file(std::filesystem::path target, replace_options options = {});
  ~durable_file();
  durable_file(const durable_file&) = delete;
  durable_file& operator=(const durable_file&) = delete;

  bool is_open() const { return fd_ >= 0; }
  int error() const { return error_; }
  const std::filesystem::path& target() const { return target_; }
  // The new file's size so far.
  std::uint64_t size() const { return end_; }

  // Appends at the end of what was written so far.
  bool write(std::string_view bytes);
  // Writes at an offset of the new file (for writers that seek).
  bool write_at(std::uint64_t offset, const void* data, std::size_t size);
  // Cuts (or extends) the new file to size bytes.
  bool truncate(std::uint64_t size);
  // Starts writing the bytes written at [offset, offset + size) to the disk
  // without waiting for them, so that a flush later has less left to wait
  // for. Only a start: nothing is durable before flush(), and a file
  // system that cannot start early leaves it all to the flush.
  void start_writeback(std::uint64_t offset, std::uint64_t size);
  // Flushes what was written so far to disk (commit does it when it was not
  // done since the last write): a caller can flush early, while it waits
  // for something else, and swap the file in later.
  bool flush();
  // Flushes, keeps the backup, swaps the new file in and flushes the folder.
  bool commit();
  // The new file is to be swapped in under another name, in the same
  // folder as the first target (a file whose name is known only once it
  // is written).
  void retarget(std::filesystem::path target) { target_ = std::move(target); }
  void discard();

 private:
  bool fail(int error);

  std::filesystem::path target_;
  std::filesystem::path temp_;
  replace_options options_;
  int fd_ = -1;
  int error_ = 0;
  std::uint64_t end_ = 0;
  bool flushed_ = false;
};

// A file that only grows by flushed appends: a record of small entries that a
// reader takes up to its first torn or unreadable entry. Each append is
// written at the end and flushed (its data, not its times) before it is
// reported done; one that fails is cut off again.
class append_file {
 public:
  append_file() = default;
  ~append_file();
  append_file(const append_file&) = delete;
  append_file& operator=(const append_file&) = delete;

  // Opens path for appending, keeping only its first `keep` bytes (what a
  // reader found whole); a file made here has its folder entry flushed
  // before this returns.
  bool open(const std::filesystem::path& path, std::uint64_t keep);
  bool is_open() const { return fd_ >= 0; }
  bool append(std::string_view bytes);
  // Cuts the file to nothing, flushed.
  bool clear();
  void close();
  std::uint64_t size() const { return end_; }
  int error() const { return error_; }

 private:
  bool fail(int error);
  int fd_ = -1;
  int error_ = 0;
  std::uint64_t end_ = 0;
  std::filesystem::path path_;
};

// The temporary files of a replacement are named for the process that made
// them: "<target>.tmp.<writer>.<n>", and the backup's second name
// "<backup>.bak.<writer>.<n>", where <writer> is "<machine>-<boot>-<pid>-
// <start>" (eight hexadecimal digits for this machine and for its current
// boot, the process id and its start time). A process killed before its
// commit leaves its temporary file behind; the name tells whether the
// process that made it still runs.

// Whether the file name is one of a replacement's temporary files.
bool is_replacement_temporary(const std::string& name);
// The tag that names this process in such names (machine, boot, process id
// and start time; made anew in a child after fork), for other marks a
// process leaves that must be told stale once it is gone.
const std::string& process_writer_tag();
// Whether the process a tag names is known to run no longer: false for a
// text that is no tag and for another machine's tag.
bool writer_tag_gone(const std::string& tag);
// Removes from the folder (not below it) the temporary files of replacements
// made on this machine by processes that no longer run: those of an earlier
// boot, and those whose process has ended. Files of other machines (a shared
// folder) and of running processes stay. The number removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder);
// remove_stale_temporaries, once per folder and process: every replacement
// calls it for its target's folder, and a store calls it when it opens one.
void remove_stale_temporaries_once(const std::filesystem::path& folder);

// Replaces path with bytes in one durable step (see durable_file). Returns
// false, with the target untouched, on any failure.
bool replace_file_contents(const std::filesystem::path& path, std::string_view bytes,
                           const replace_options& options = {});

// What a writer last replaced one file with, so that it can leave the file
// alone when it would write the same again: the text the contents were made
// from (before any packing) and the file as the swap left it (its identity,
// size and change time). A file that anyone else changed, replaced or removed
// since differs in one of those and is written again. Not locked: its owner
// guards it as it guards the file's writes.
class last_replacement {
 public:
  // Whether file still is what remember() saw, made from the same text.
  bool same(const std::filesystem::path& file, std::string_view text) const;
  // After a successful replacement of file with contents made from text.
  void remember(const std::filesystem::path& file, std::string text);
  // After a failed one, or when the file may have been touched.
  void forget();

 private:
  struct stamp {
    unsigned long long device = 0, inode = 0, size = 0;
    long long change_s = 0, change_ns = 0;
    bool operator==(const stamp&) const = default;
  };
  static bool read_stamp(const std::filesystem::path& file, stamp& out);
  bool known_ = false;
  std::filesystem::path file_;
  std::string text_;
  stamp stamp_;
};

// The steps of a replacement, for tests that stop a process between them,
// and `appending`: an append_file's append is about to be written.
enum class replace_step { written, flushed, backup_kept, swapped, appending };
// Called at each step of every replacement of this process, and before each
// append; null (the default) calls nothing. Set only by tests, before any
// other thread runs.
using replace_observer = void (*)(replace_step step, const std::filesystem::path& target);
void set_replace_observer(replace_observer observer);

}  // namespace platform
