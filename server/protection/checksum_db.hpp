// The per-job SQLite database of a reading job: one row per file and folder
// of a protected share (what it looked like when last copied and which
// 32 MiB units of it are in the image), and one checksum text per copied
// block. Every operation holds the object's recursive lock, so the job
// thread and its workers may share one object.
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "tessel/windows/critical_section.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace server {

// The expected checksum of one chunk of a file (32 lower-case hex digits of
// the chunk's MD5 digest).
struct chunk_checksum {
  std::uint64_t start = 0;
  std::uint32_t length = 0;
  std::string checksum;
};

// One row of "file_infos" in memory.
struct file_record {
  std::int64_t id = -1;
  // Relative to the share root, components joined by '\', no leading one.
  std::string path;
  std::uint64_t size = 0;
  // 0 file, 1 folder.
  std::int64_t type = 0;
  // Seconds since 1970-01-01 UTC; created is 0 when unknown.
  std::int64_t created = 0;
  std::int64_t modified = 0;
  // Bytes of the file known to be in the image.
  std::int64_t progress = 0;
  // Bit (i mod 8), least significant first, of byte i / 8: 32 MiB unit i
  // of the file is in the image.
  std::string umap;
  // Expected checksums by chunk start; in memory only.
  std::map<std::uint64_t, std::shared_ptr<chunk_checksum>> checksums;
};

class checksum_db {
 public:
  // The database at a UTF-8 path, opened and set up; empty when it cannot
  // be opened, created or initialised.
  static std::shared_ptr<checksum_db> open(const std::string& path);

  checksum_db() = default;
  checksum_db(const checksum_db&) = delete;
  checksum_db& operator=(const checksum_db&) = delete;
  virtual ~checksum_db();

  // Closes what is open, then opens the file and sets it up.
  bool open_file(const std::string& path);
  bool initialize();
  void close();

  using file_infos = std::map<std::string, std::shared_ptr<file_record>>;
  // Every row by path into infos; false (logged) when reading the table
  // failed part way: a partial map would make the unread rows look new or
  // deleted.
  bool get_file_infos(file_infos& infos);
  // Stores a new row and gives the record its id; false when the path is
  // already stored or the insert failed.
  bool insert_file_info(file_record& info);
  // Writes modified, size, progress and umap of the record's row.
  bool update_file_info(const file_record& info);
  bool update_umap(const file_record& info);
  // True also when no row had the id.
  bool remove_file_info(std::int64_t id);
  // Stores a block's checksum; a repeated key keeps the first value and
  // answers false.
  bool insert_checksum(std::int64_t id, std::int64_t start, std::int64_t length, std::string value);
  // True when the stored checksum of the block equals value (same length,
  // letter case ignored).
  bool verify_checksum(std::int64_t id, std::int64_t start, std::int64_t length, std::string value);
  // Pushes dirty cache pages to the file and gives back spare memory.
  void flush();

 private:
  tessel::windows::critical_section lock;
  sqlite3* db = nullptr;
  sqlite3_stmt* select_all = nullptr;
  sqlite3_stmt* insert = nullptr;
  sqlite3_stmt* update = nullptr;
  sqlite3_stmt* update_umap_stmt = nullptr;
  sqlite3_stmt* remove = nullptr;
  sqlite3_stmt* insert_checksum_stmt = nullptr;
  sqlite3_stmt* select_checksum = nullptr;
};

}  // namespace server
