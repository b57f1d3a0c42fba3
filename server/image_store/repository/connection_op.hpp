// The repository connection: the one way every reader and writer of image
// repository files reaches them, whatever the repository is (a local folder,
// a WebDAV server, another server's image intake, this server's own).
//
// Every path is relative to the repository root. Operations answer false (or
// an empty text or pointer) on failure; the exceptions that reach a caller
// are a lock's time-out or cancel, out_of_space from a remote write, and the
// file-system errors named with each implementation.
#pragma once
#include <boost/signals2/signal.hpp>
#include <cstdint>
#include <fstream>
#include <istream>
#include <memory>
#include <set>
#include <sstream>
#include <string>

#include "common/image_format/data_block.hpp"
#include "common/image_format/image_records.hpp"
#include "quill_types.h"
#include "tessel/windows/file_lock.hpp"

namespace server {

class image_operation_service_handler;

// New contents for a file, made ready now and swapped in by commit(); one
// dropped uncommitted leaves the file as it was.
class staged_file {
 public:
  virtual ~staged_file() = default;
  // True when the file now holds the new contents.
  virtual bool commit() = 0;
};

// A block file written (and, in a local folder, flushed) before it has its
// name; dropped unnamed it leaves nothing.
class staged_block {
 public:
  virtual ~staged_block() = default;
  // Puts the block in place under path, durably with its folder entry.
  virtual bool commit_as(const std::wstring& path) = 0;
};

// A block file written while the block's bytes arrive, before it has its
// name: its stored data, at any place and more than once, and then its
// fields. Dropped unnamed it leaves nothing.
class growing_block : public staged_block {
 public:
  // Writes bytes at `at` of the block's stored data; the file system may
  // start putting them on the disk at once.
  virtual bool write_data(std::uint64_t at, std::string_view bytes) = 0;
  // The block is whole: the fields of `block` with the `stored` bytes of
  // data written before, flushed, ready to be named.
  virtual bool finish(const image_block& block, std::uint32_t stored) = 0;
};

class connection_op : public std::enable_shared_from_this<connection_op> {
 public:
  // Receivers answer whether the work of this connection is to stop; the
  // first true answer wins.
  boost::signals2::signal<bool(), tessel::_or<bool>> stop_signal;

  explicit connection_op(const cloud::quill::connection& settings) : settings_(settings) {}
  virtual ~connection_op() = default;
  connection_op(const connection_op&) = delete;
  connection_op& operator=(const connection_op&) = delete;

  virtual bool remove_files(const std::set<std::string>& names) = 0;
  virtual bool create_folder(const std::wstring& path) = 0;
  // A file that does not exist counts as removed.
  virtual bool remove_file(const std::wstring& path) = 0;
  // Removes every file of the image.
  virtual bool remove_image(const std::wstring& name) = 0;
  virtual bool exists(const std::wstring& path) = 0;
  // Reads the file, copies it to the replica when one is given (a failed
  // copy fails the read, the record is not loaded), and lets the record load
  // itself; bytes receives the file's length.
  virtual bool read_file(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                         const std::shared_ptr<connection_op>& replica) = 0;
  // Appends the whole file to the stream.
  virtual bool read_file(const std::wstring& path, std::stringstream& out) = 0;
  // Opens the caller's stream on the file (local repositories only).
  virtual bool read_file(const std::wstring& path, std::ifstream& in) = 0;
  virtual bool write_file(const std::wstring& path, data_block& block) = 0;
  // Stores the stream's whole content, read from its start.
  virtual bool write_file(const std::wstring& path, std::istream& in) = 0;
  virtual bool write_file(const std::wstring& path, image_block& block) = 0;
  virtual bool write_file(const std::wstring& path, imagex_base& record) = 0;
  // The bytes for the file at path, as write_file(path, stream) stores them,
  // staged to be swapped in later. A local folder writes them aside and
  // flushes them here, so that commit() only swaps; the others write them
  // at commit(). Empty when nothing could be staged.
  virtual std::unique_ptr<staged_file> stage_file(const std::wstring& path, std::string bytes);
  // The block, to be named later in the folder of near (a path of that
  // folder). A local folder writes and flushes it aside here, so that
  // commit_as only renames; the others write it at commit_as, from the
  // block, which the caller keeps alive until then. Empty when nothing
  // could be written (last_write_error tells why).
  virtual std::unique_ptr<staged_block> stage_block(const std::wstring& near, image_block& block);
  // A block to be written while it arrives and named later in the folder
  // of near; empty where blocks are written whole (the default), or when
  // nothing could be made (last_write_error tells why).
  virtual std::unique_ptr<growing_block> grow_block(const std::wstring& near);
  // The root folder of a local repository; empty for the others.
  virtual std::wstring root() = 0;
  // A new lock, not yet taken, that guards the file at path for owner.
  virtual std::shared_ptr<tessel::windows::lock_able_ex> get_lock(const std::wstring& path,
                                                                  const std::string& owner) = 0;
  virtual bool is_buffer_free() = 0;
  virtual bool is_buffer_free(const std::wstring& path) = 0;
  virtual bool is_remote() = 0;
  virtual std::shared_ptr<connection_op> clone() = 0;
  // The combined answer of stop_signal (false with no receiver).
  virtual bool stop_requested() { return stop_signal(); }
  virtual void set_send_limit(std::uint32_t limit) { (void)limit; }

  const cloud::quill::connection& settings() const { return settings_; }

  // The system error number of this thread's last failed write through a
  // local folder (0 when its last write succeeded or failed otherwise), so
  // that a caller can tell a full disk from other failures.
  static int last_write_error();
  static void set_write_error(int error);
  static bool out_of_room(int error);

  // A local folder from settings (LOCAL_FOLDER or WEBDAV_EX; empty for any
  // other type), from a path (UTF-8), or from the environment value "DAVROOT".
  static std::shared_ptr<connection_op> get_local_op(const cloud::quill::connection& settings);
  static std::shared_ptr<connection_op> get_local_op(const std::string& path);
  static std::shared_ptr<connection_op> get_local_op();
  // The folder "db" beside the program, created when missing (a failure
  // raises the file-system error).
  static std::shared_ptr<connection_op> get_local_db_op();

  // The connection that serves a job's repository settings: a LOCAL_FOLDER
  // repository through this server's own image intake (handler), a WebDAV
  // address first as another server's image intake (TLS, verified against
  // the program's key pair) and, for https:// addresses, then as a WebDAV
  // server. pool_size parallel connections for a remote repository. Empty
  // when no connection could be made or the type is not served.
  static std::shared_ptr<connection_op> get(image_operation_service_handler* handler,
                                            const cloud::quill::connection& settings, std::int32_t pool_size);
  // The repository of this server's image intake, reached in-process.
  static std::shared_ptr<connection_op> get_handler_op(image_operation_service_handler* handler);

 protected:
  // Ties a new lock's waiting to this connection's stop question, when
  // anyone asks that question.
  void tie_to_stop(tessel::windows::lock_able_ex& lock);
  // The record overload of read_file for the connections that read through
  // the stream overload: read, copy to the replica, load.
  bool read_record(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                   const std::shared_ptr<connection_op>& replica);

 private:
  cloud::quill::connection settings_;
};

}  // namespace server
