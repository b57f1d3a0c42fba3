// Zip archives: the writer packs named byte buffers, files and whole folders
// into an archive held in a file or in any seekable byte stream; the reader
// tells whether an entry exists and extracts one entry or all of them.
//
// Archives stay within the classic format (no zip64): at most 65,535 entries
// and 4 GiB. Entries are deflated at level 6; entries of at most 3 bytes and
// folder entries are stored. Entry names are narrow texts; names that begin
// with "/" or hold "\" or ":" are refused, and lookups ignore the case of
// ASCII letters.
//
// Nothing reaches the archive until the writer is closed: the whole new
// archive is written to a temporary copy and swapped in (a file is replaced
// by rename, a stream overwritten from its start), so a failure or a crash
// before that leaves the old archive as it was. A failure to finish is
// reported by close() and logged by the destructor.
#pragma once
#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "tessel/common/exception.hpp"

namespace tessel::archive {

class zip {
 public:
  // An archive file (created empty when missing; an existing archive is
  // appended to) or a caller's stream, which must outlive the writer.
  // Empty on failure.
  static std::shared_ptr<zip> create(const std::filesystem::path& path);
  static std::shared_ptr<zip> create(std::iostream& stream);

  virtual bool add_data(std::string name, const std::string& data) = 0;
  // A file, or a folder with everything below it, at the top of the archive.
  virtual bool add(std::filesystem::path path) = 0;
  // A folder's files below its own name, leaving out entries that match a filter.
  virtual bool add_folder(std::filesystem::path path, std::vector<std::filesystem::path> filters) = 0;
  // A folder's children at the top of the archive.
  virtual bool add_folder_contents(std::filesystem::path path) = 0;
  // Finishes the archive; false (logged) when that fails.
  virtual bool close() = 0;

 protected:
  ~zip() = default;
};

class unzip {
 public:
  // An archive file (must exist and not be empty) or a caller's stream.
  // Empty on failure.
  static std::shared_ptr<unzip> open(const std::filesystem::path& path);
  static std::shared_ptr<unzip> open(std::istream& stream);

  virtual bool contains(const std::string& name) = 0;
  virtual bool extract(const std::string& name, const std::string& target) = 0;
  // Extracts every file entry below folder and appends each written path to
  // paths; refuses (false) an entry whose name leaves the folder. At most
  // most_bytes are written: an archive whose entries announce more is
  // refused before anything is written, and an entry that yields more than
  // it announced fails.
  virtual bool extract_all(const std::filesystem::path& folder, std::vector<std::filesystem::path>& paths,
                           std::uint64_t most_bytes = UINT64_MAX) = 0;

 protected:
  ~unzip() = default;
};

class archive_source;

class zip_base : public virtual zip {
 public:
  struct exception : virtual exception_base {};

  // On a stream; with path set, the stream is that file's and the finished
  // archive replaces the file by rename.
  zip_base(std::iostream& stream, std::shared_ptr<std::iostream> owned_stream = nullptr,
           std::filesystem::path path = std::filesystem::path());
  virtual ~zip_base();
  zip_base(const zip_base&) = delete;
  zip_base& operator=(const zip_base&) = delete;

  bool add_data(std::string name, const std::string& data) override;
  bool add(std::filesystem::path path) override;
  bool add_folder(std::filesystem::path path, std::vector<std::filesystem::path> filters) override;
  bool add_folder_contents(std::filesystem::path path) override;
  bool close() override;

  // The first filter that matches the entry decides (see add_folder).
  static bool is_excluded(const std::vector<std::filesystem::path>& filters, const std::filesystem::path& entry);

 private:
  void open_archive();
  void cleanup();
  bool add_item(const std::filesystem::path& path, const std::string& name, bool folder);
  bool add_path(const std::filesystem::path& path, const std::string& prefix);
  bool add_folder_filtered(const std::filesystem::path& folder, const std::string& prefix,
                           const std::vector<std::filesystem::path>& filters, bool top);
  bool add_source(const std::string& name, const std::string* data, const std::filesystem::path* file,
                  std::uint64_t size, std::int64_t mtime);

  std::iostream& stream;
  void* archive = nullptr;  // the open libzip archive
  std::shared_ptr<std::iostream> owned_stream;
  bool initialised = false;
  std::filesystem::path file_path;
  std::unique_ptr<archive_source> source;
};

class unzip_base : public virtual unzip {
 public:
  struct exception : virtual exception_base {};

  explicit unzip_base(std::istream& stream, std::shared_ptr<std::istream> owned_stream = nullptr);
  virtual ~unzip_base();
  virtual bool close();
  unzip_base(const unzip_base&) = delete;
  unzip_base& operator=(const unzip_base&) = delete;

  bool contains(const std::string& name) override;
  bool extract(const std::string& name, const std::string& target) override;
  bool extract_all(const std::filesystem::path& folder, std::vector<std::filesystem::path>& paths,
                   std::uint64_t most_bytes = UINT64_MAX) override;

 private:
  void open_archive();
  void cleanup();
  // Fails when the entry yields more than it announced.
  bool write_entry(std::uint64_t index, const std::filesystem::path& target);

  std::istream& stream;
  void* archive = nullptr;  // the open libzip archive
  std::shared_ptr<std::istream> owned_stream;
  bool initialised = false;
  std::unique_ptr<archive_source> source;
};

}  // namespace tessel::archive
