// The reader-writer of one oVirt disk. It moves bytes with ranged GET and PUT
// requests on the transfer URL of an image transfer that the engine grants
// for the disk, and keeps the transfer's ticket alive from a thread of its
// own while the transfer is in use.
//
// Three modes: download (reads the disk, or the disk as of a backup; writes,
// should one come, go to the transfer), upload (every write its own PUTs),
// cached upload (writes go into a local cache file in 64 KiB blocks; flush()
// and the last release upload the cache through an upload transfer).
//
// The original and its clones share one session: the transfer, its extend
// thread, the cache and the io mutex. The last handle released ends it
// (uploads what flush() has not, finalizes the transfer, deletes the cache).
//
// The engine's bearer token goes to the engine only: the transfer URL is a
// host the engine's answer names, where the ticket in the path authorises,
// so no credential is sent there, only https is followed, and logs show the
// URL with its ticket as "<ticket>".
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/disk/universal_rw.hpp"
#include "common/webdav/http_client.hpp"
#include "platform/raw_io.hpp"
#include "tessel/windows/protected_data.hpp"

namespace server::clouds {

enum class transfer_mode : std::int32_t { download = 0, upload = 1, cached_upload = 2 };

using extent_list = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The scratch file of a cached upload: chunk slots in the order the chunks
// were first written, each of chunk size bytes, 64 KiB blocks marked valid in
// memory. No header, no index: the file means nothing without its object.
class local_cache {
 public:
  static constexpr std::uint64_t block = 65536;

  // Chunk size for a disk of the size (1 MiB up to 128 GiB ... 32 MiB).
  static std::uint64_t chunk_size_for(std::uint64_t disk_size);
  // Creates the file afresh, readable by its owner only: a regular file
  // left at the path is replaced; anything else there (a link, a folder)
  // fails the open.
  bool open(const std::string& path, std::uint64_t disk_size);
  bool is_open() const { return file_.valid(); }
  void close() { file_.close(); }

  // False when the file takes the bytes only in part (nothing is marked
  // for the piece that failed).
  bool write(std::uint64_t offset, const void* data, std::uint32_t length);
  // False when a chunk is missing or the file gives fewer bytes.
  bool read(std::uint64_t offset, void* buffer, std::uint32_t length) const;
  bool contains(std::uint64_t offset) const;

  std::uint64_t chunk_size() const { return chunk_size_; }
  std::uint32_t blocks_per_chunk() const { return blocks_per_chunk_; }
  // The chunk indexes present, ascending.
  std::vector<std::uint64_t> chunk_indexes() const;
  bool block_set(std::uint64_t chunk, std::uint32_t block_index) const;

 private:
  struct chunk {
    std::uint64_t file_offset = 0;
    std::vector<std::uint8_t> bitmap;
  };
  chunk* add_chunk(std::uint64_t index);

  std::uint64_t chunk_size_ = 0x200000;
  std::uint32_t blocks_per_chunk_ = 0;
  platform::raw_handle file_;
  std::uint64_t next_free_ = 0;
  std::unordered_map<std::uint64_t, chunk> chunks_;
};

// One image transfer of one disk, as the reader-writer and its clones share
// it. Public for the reader-writer and the connector's tests.
class transfer_session {
 public:
  transfer_session(std::string host, std::int32_t port, const std::string& token, std::string disk_id,
                   std::string backup_id, transfer_mode mode);
  // Stops the extend thread, uploads the cache unless a flush succeeded
  // since the last cached write, finalizes the transfer, deletes the cache.
  ~transfer_session();
  transfer_session(const transfer_session&) = delete;
  transfer_session& operator=(const transfer_session&) = delete;

  // The engine side.
  bool query_disk_info();
  std::string start_transfer_session();
  void cleanup_existing_transfers();
  void finalize_transfer(const std::string& transfer_id);
  bool get_session_url();
  bool query_extents(extent_list& extents, bool zero_context);

  // The transfer URL side.
  bool download_segment(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read);
  bool direct_upload_write(std::uint64_t offset, const void* data, std::uint32_t length,
                           std::uint32_t& bytes_written);

  // Cached upload.
  bool cached_read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read);
  bool cached_write(std::uint64_t offset, const void* data, std::uint32_t length, std::uint32_t& bytes_written);
  // True when every cached run arrived on the disk through an upload
  // transfer (then the release uploads nothing more unless a write comes).
  bool flush();

  std::string get_transfer_id() const;
  void set_transfer_id(const std::string& id);
  std::string transfer_url() const;
  void start_extend_thread();
  void stop_extend_thread();

  // Open steps of the three factories.
  bool open_cache(const std::string& path, std::uint64_t disk_size);
  bool open_transfer();

  transfer_mode mode() const { return mode_; }
  const std::string& disk_id() const { return disk_id_; }
  std::uint64_t disk_full_size = 0;
  std::string format = "raw";
  bool disk_info_known = false;

 private:
  struct answer;
  std::string engine_url(const std::string& path) const;
  std::string bearer() const;
  // Clients for the transfer URL, kept between calls so that a call does
  // not pay for a new TLS connection; each call holds one of its own while
  // it runs. Nothing of the engine's goes over them.
  std::unique_ptr<common::http_client> take_client();
  void give_back(std::unique_ptr<common::http_client> client);
  bool upload_with(common::http_client& http, std::uint64_t offset, const void* data, std::uint32_t length,
                   std::uint32_t& bytes_written);
  bool read_modify_write(std::uint64_t offset);
  bool flush_cache();
  void extend_ticket();

  mutable std::mutex io_;
  mutable std::mutex transfer_id_mutex_;
  std::thread extend_thread_;
  std::mutex stop_mutex_;
  std::condition_variable stop_changed_;
  std::atomic<bool> stop_{false};
  local_cache cache_;
  std::string host_;
  std::string transfer_id_;
  std::string transfer_url_;
  std::string disk_id_;
  std::string backup_id_;
  std::string cache_path_;
  std::int32_t port_;
  const transfer_mode mode_;
  // The direction of the transfers start_transfer_session opens: upload in
  // upload mode and while a cached upload flushes.
  bool upload_direction_;
  bool session_active_ = false;
  // Writes may be in the cache that no flush has uploaded in full.
  bool unflushed_ = true;
  tessel::windows::protected_data token_;
  std::mutex clients_mutex_;
  std::vector<std::unique_ptr<common::http_client>> clients_;
};

class ovirt_rw : public disk::universal_rw {
 public:
  static std::shared_ptr<ovirt_rw> open_download(const std::string& host, std::int32_t port, const std::string& token,
                                                 const std::string& disk_id, const std::string& backup_id);
  static std::shared_ptr<ovirt_rw> open_upload(const std::string& host, std::int32_t port, const std::string& token,
                                               const std::string& disk_id, std::uint64_t disk_full_size);
  static std::shared_ptr<ovirt_rw> open_cached_upload(const std::string& host, std::int32_t port,
                                                      const std::string& token, const std::string& disk_id,
                                                      const std::string& cache_path, std::uint64_t disk_full_size);

  explicit ovirt_rw(std::shared_ptr<transfer_session> session) : session_(std::move(session)) {}

  std::wstring path() const override;
  bool read(std::uint64_t offset, std::uint32_t length, void* buffer, std::uint32_t& bytes_read) override;
  bool write(std::uint64_t offset, const void* buffer, std::uint32_t length, std::uint32_t& bytes_written) override;
  using disk::universal_rw::read;
  using disk::universal_rw::write;
  bool read_sectors(std::uint64_t first_sector, std::uint32_t count, void* buffer,
                    std::uint32_t& sectors_read) override;
  bool write_sectors(std::uint64_t first_sector, const void* buffer, std::uint32_t count,
                     std::uint32_t& sectors_written) override;
  std::shared_ptr<disk::universal_rw> clone() override;
  // Cached upload: uploads the cache and answers whether every run arrived;
  // the other modes keep nothing back (true).
  bool flush() override;

  bool query_extents(extent_list& extents, bool zero_context) { return session_->query_extents(extents, zero_context); }
  transfer_session& session() { return *session_; }

 private:
  std::shared_ptr<transfer_session> session_;
};

// The URL with its last path segment (the ticket) shown as "<ticket>".
std::string masked_transfer_url(const std::string& url);

}  // namespace server::clouds
