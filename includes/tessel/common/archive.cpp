#include "tessel/common/archive.hpp"

#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/durable_file.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace fs = std::filesystem;

namespace tessel::archive {

namespace {

// Entries an archive may hold: fewer than 65,535, the count at which the
// classic end record runs out and a reader stops accepting the archive.
constexpr std::uint64_t max_entries = 65534;
constexpr std::uint64_t max_archive_size = 0xFFFFFFFFull;
constexpr std::uint64_t classic_slack = 76;  // what a zip64 end record would add
constexpr std::uint64_t stored_limit = 3;    // entries this small are stored
constexpr std::uint32_t deflate_level = 6;
// Files up to this size are read when they are added; larger ones when the
// archive is written.
constexpr std::uint64_t eager_file_limit = 8u << 20;

// The empty archive: an end-of-central-directory record alone.
const char empty_archive[22] = {'P', 'K', 5, 6};

zip_t* za(void* archive) { return static_cast<zip_t*>(archive); }

void log_caught() {
  try {
    throw;
  } catch (const boost::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", get_diagnostic_message(&e));
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
  }
}

bool valid_entry_name(const std::string& name) {
  return !name.empty() && name[0] != '/' && name.find('\\') == std::string::npos && name.find(':') == std::string::npos;
}

std::string narrow_name(const fs::path& p) { return p.filename().string(); }

fs::path own_name(fs::path p) {
  if (!p.has_filename()) p = p.parent_path();
  return p;
}

// A folder's entries, symbolic links left out: a walk follows none, so a
// link cannot make it loop or pack what lies outside the folder.
std::vector<fs::path> sorted_children(const fs::path& folder) {
  std::vector<fs::path> children;
  for (const auto& e : fs::directory_iterator(folder))
    if (!e.is_symlink()) children.push_back(e.path());
  std::sort(children.begin(), children.end());
  return children;
}

// An entry name as a relative path: stored names are UTF-8 here; names
// that are not are taken in the ANSI code page.
fs::path entry_path(const std::string& raw) {
  std::string name = raw;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (platform::is_valid_utf8(name)) return fs::path(name);
  return fs::path(platform::wide_to_utf8(to_wstring(name)));
}

bool leaves_folder(const std::string& raw) {
  std::string name = raw;
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name[0] == '/') return true;
  if (name.size() >= 2 && name[1] == ':') return true;
  std::size_t start = 0;
  while (start <= name.size()) {
    auto end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    if (name.compare(start, end - start, "..") == 0 && end - start == 2) return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

// The archive's bytes as libzip sees them: reads come from the stream (each
// one seeks first); a rewrite goes to a temporary copy (a file beside the
// archive file, or memory for a caller's stream) and is swapped in only when
// libzip commits it.
class archive_source {
 public:
  archive_source(std::istream& in, std::uint64_t size) : in_(in), size_(size) { zip_error_init(&error_); }
  ~archive_source() {
    discard_temp();
    zip_error_fini(&error_);
  }
  archive_source(const archive_source&) = delete;
  archive_source& operator=(const archive_source&) = delete;

  void make_writable(std::ostream* out, fs::path file) {
    writable_ = true;
    out_ = out;
    file_ = std::move(file);
  }

  zip_source_t* create() {
    zip_error_t e;
    zip_error_init(&e);
    zip_source_t* s = zip_source_function_create(&archive_source::callback, this, &e);
    zip_error_fini(&e);
    return s;
  }

  // Writes an empty archive in place of the current bytes.
  bool write_empty() {
    if (!begin_write()) return false;
    write(empty_archive, sizeof empty_archive);
    return commit();
  }

 private:
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<archive_source*>(state);
    try {
      return self->handle(data, len, cmd);
    } catch (...) {
      zip_error_set(&self->error_, ZIP_ER_INTERNAL, 0);
      return -1;
    }
  }

  zip_int64_t handle(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        pos_ = 0;
        return 0;
      case ZIP_SOURCE_READ: {
        if (pos_ >= size_) return 0;
        std::uint64_t n = std::min<std::uint64_t>(len, size_ - pos_);
        in_.clear();
        in_.seekg(static_cast<std::streamoff>(pos_));
        in_.read(static_cast<char*>(data), static_cast<std::streamsize>(n));
        auto got = static_cast<std::uint64_t>(in_.gcount());
        if (got == 0 && n > 0) {
          zip_error_set(&error_, ZIP_ER_READ, EIO);
          return -1;
        }
        pos_ += got;
        return static_cast<zip_int64_t>(got);
      }
      case ZIP_SOURCE_CLOSE:
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (!st) return -1;
        zip_stat_init(st);
        st->size = size_;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        return 0;
      case ZIP_SOURCE_SEEK:
        return seek(pos_, size_, data, len);
      case ZIP_SOURCE_TELL:
        return static_cast<zip_int64_t>(pos_);
      case ZIP_SOURCE_ACCEPT_EMPTY:
        return 1;
      case ZIP_SOURCE_SUPPORTS: {
        zip_int64_t bits = zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE,
                                                          ZIP_SOURCE_STAT, ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE,
                                                          ZIP_SOURCE_SEEK, ZIP_SOURCE_TELL, ZIP_SOURCE_SUPPORTS,
                                                          ZIP_SOURCE_ACCEPT_EMPTY, -1);
        if (writable_)
          bits |= zip_source_make_command_bitmap(ZIP_SOURCE_BEGIN_WRITE, ZIP_SOURCE_COMMIT_WRITE,
                                                 ZIP_SOURCE_ROLLBACK_WRITE, ZIP_SOURCE_WRITE, ZIP_SOURCE_SEEK_WRITE,
                                                 ZIP_SOURCE_TELL_WRITE, ZIP_SOURCE_REMOVE, -1);
        return bits;
      }
      case ZIP_SOURCE_BEGIN_WRITE:
        return begin_write() ? 0 : -1;
      case ZIP_SOURCE_WRITE:
        return write(data, len);
      case ZIP_SOURCE_SEEK_WRITE:
        return seek(wpos_, wsize_, data, len);
      case ZIP_SOURCE_TELL_WRITE:
        return static_cast<zip_int64_t>(wpos_);
      case ZIP_SOURCE_COMMIT_WRITE:
        return commit() ? 0 : -1;
      case ZIP_SOURCE_ROLLBACK_WRITE:
        discard_temp();
        return 0;
      case ZIP_SOURCE_REMOVE:
        // An archive left without entries stays an (empty) archive.
        return write_empty() ? 0 : -1;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  // Moves pos (in a stream of size bytes) as libzip's seek request asks.
  zip_int64_t seek(std::uint64_t& pos, std::uint64_t size, void* data, zip_uint64_t len) {
    zip_int64_t p = zip_source_seek_compute_offset(pos, size, data, len, &error_);
    if (p < 0) return -1;
    pos = static_cast<std::uint64_t>(p);
    return 0;
  }

  bool begin_write() {
    discard_temp();
    wpos_ = wsize_ = 0;
    buffer_.clear();
    if (!file_.empty()) {
      platform::replace_options options;
      options.keep_permissions = true;
      temp_ = std::make_unique<platform::durable_file>(file_, options);
      if (!temp_->is_open()) {
        zip_error_set(&error_, ZIP_ER_TMPOPEN, temp_->error());
        temp_.reset();
        return false;
      }
    }
    writing_ = true;
    return true;
  }

  zip_int64_t write(const void* data, zip_uint64_t len) {
    if (!writing_) {
      zip_error_set(&error_, ZIP_ER_WRITE, 0);
      return -1;
    }
    if (temp_) {
      if (!temp_->write_at(wpos_, data, len)) {
        zip_error_set(&error_, ZIP_ER_WRITE, temp_->error());
        return -1;
      }
    } else {
      if (buffer_.size() < wpos_ + len) buffer_.resize(wpos_ + len);
      std::memcpy(buffer_.data() + wpos_, data, len);
    }
    wpos_ += len;
    wsize_ = std::max(wsize_, wpos_);
    return static_cast<zip_int64_t>(len);
  }

  bool commit() {
    if (!writing_) {
      zip_error_set(&error_, ZIP_ER_WRITE, 0);
      return false;
    }
    if (wsize_ + classic_slack > max_archive_size) {
      zip_error_set(&error_, ZIP_ER_WRITE, EFBIG);
      discard_temp();
      return false;
    }
    if (temp_) {
      if (!temp_->truncate(wsize_) || !temp_->commit()) {
        zip_error_set(&error_, ZIP_ER_RENAME, temp_->error());
        discard_temp();
        return false;
      }
      temp_.reset();
    } else if (buffer_.size() < size_) {
      // Written over the old bytes, the new archive would leave the old end
      // record behind it, which other readers take for the archive's end. A
      // stream cannot be cut shorter; a string buffer is replaced whole.
      auto* text = dynamic_cast<std::stringbuf*>(out_->rdbuf());
      if (!text) {
        zip_error_set(&error_, ZIP_ER_WRITE, 0);
        discard_temp();
        return false;
      }
      text->str(buffer_);
      buffer_.clear();
    } else {
      out_->clear();
      out_->seekp(0);
      out_->write(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
      out_->flush();
      if (!*out_) {
        zip_error_set(&error_, ZIP_ER_WRITE, EIO);
        writing_ = false;
        return false;
      }
      buffer_.clear();
    }
    writing_ = false;
    return true;
  }

  void discard_temp() {
    temp_.reset();
    buffer_.clear();
    writing_ = false;
  }

  std::istream& in_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  zip_error_t error_;
  bool writable_ = false;
  std::ostream* out_ = nullptr;
  fs::path file_;
  bool writing_ = false;
  std::unique_ptr<platform::durable_file> temp_;
  std::string buffer_;
  std::uint64_t wpos_ = 0;
  std::uint64_t wsize_ = 0;
};

namespace {

std::uint64_t stream_size(std::istream& s) {
  s.clear();
  s.seekg(0, std::ios::end);
  auto end = s.tellg();
  s.seekg(0, std::ios::beg);
  return end < 0 ? 0 : static_cast<std::uint64_t>(end);
}

// Runs f; an exception is logged instead of passed on, and gives false.
template <class F>
bool logged(F&& f) {
  try {
    f();
    return true;
  } catch (...) {
    log_caught();
    return false;
  }
}

// What make() returns; empty (logged) when it throws.
template <class F>
auto made_or_null(F&& make) -> decltype(make()) {
  decltype(make()) made;
  logged([&] { made = make(); });
  return made;
}

// The archive that src reads, of size bytes; null when it cannot be opened
// or goes beyond the classic format's limits (src is released then).
zip_t* open_source(zip_source_t* src, int flags, std::uint64_t size) {
  if (!src) return nullptr;
  zip_error_t error;
  zip_error_init(&error);
  zip_t* archive = zip_open_from_source(src, flags, &error);
  zip_error_fini(&error);
  if (!archive) {
    zip_source_free(src);
    return nullptr;
  }
  if (static_cast<std::uint64_t>(zip_get_num_entries(archive, 0)) > max_entries ||
      size + classic_slack > max_archive_size) {
    zip_discard(archive);
    return nullptr;
  }
  return archive;
}

}  // namespace

// ---- the writer -------------------------------------------------------------

std::shared_ptr<zip> zip::create(const fs::path& path) {
  return made_or_null([&]() -> std::shared_ptr<zip> {
    if (!fs::exists(path)) std::ofstream(path, std::ios::binary).close();
    auto file = std::make_shared<std::fstream>(path, std::ios::in | std::ios::out | std::ios::binary);
    if (!*file) return nullptr;
    return std::make_shared<zip_base>(*file, file, path);
  });
}

std::shared_ptr<zip> zip::create(std::iostream& stream) {
  return made_or_null([&]() -> std::shared_ptr<zip> { return std::make_shared<zip_base>(stream); });
}

zip_base::zip_base(std::iostream& stream, std::shared_ptr<std::iostream> owned_stream, fs::path path)
    : stream(stream), owned_stream(std::move(owned_stream)), file_path(std::move(path)) {
  open_archive();
}

// The destructor cannot report by result: the failure goes to the log.
zip_base::~zip_base() { logged([this] { cleanup(); }); }

void zip_base::open_archive() {
  const std::uint64_t size = stream_size(stream);
  source = std::make_unique<archive_source>(stream, size);
  source->make_writable(&stream, file_path);
  archive = open_source(source->create(), size == 0 ? ZIP_CREATE : 0, size);
  initialised = archive != nullptr;
  if (!initialised) throw_located(exception, L"Failed to initialize archive.");
}

void zip_base::cleanup() {
  if (!initialised) return;
  const bool was_empty = zip_get_num_entries(za(archive), 0) == 0 && stream_size(stream) == 0;
  bool ok = zip_close(za(archive)) == 0;
  if (!ok) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%S", std::string(zip_strerror(za(archive))));
    zip_discard(za(archive));
  } else if (was_empty) {
    ok = source->write_empty();
  }
  archive = nullptr;
  initialised = false;
  if (!ok) throw_located(exception, L"Failed to finalize archive .");
}

bool zip_base::close() {
  return logged([this] { cleanup(); });
}

bool zip_base::add_source(const std::string& name, const std::string* data, const fs::path* file, std::uint64_t size,
                          std::int64_t mtime) {
  if (!initialised || !valid_entry_name(name)) return false;
  if (static_cast<std::uint64_t>(zip_get_num_entries(za(archive), 0)) >= max_entries) return false;
  const bool folder = name.back() == '/';
  zip_int64_t index;
  if (folder) {
    if (size != 0) return false;  // a folder entry carries no data
    index = zip_dir_add(za(archive), name.c_str(), ZIP_FL_ENC_GUESS);
  } else {
    if (size >= max_archive_size) return false;
    zip_source_t* src = nullptr;
    if (data && data->empty()) {
      src = zip_source_buffer(za(archive), nullptr, 0, 0);
    } else if (data) {
      void* copy = std::malloc(data->size());
      if (!copy) return false;
      std::memcpy(copy, data->data(), data->size());
      src = zip_source_buffer(za(archive), copy, data->size(), 1);
      if (!src) std::free(copy);
    } else {
      src = zip_source_file(za(archive), file->c_str(), 0, static_cast<zip_int64_t>(size));
    }
    if (!src) return false;
    index = zip_file_add(za(archive), name.c_str(), src, ZIP_FL_ENC_GUESS | ZIP_FL_OVERWRITE);
    if (index < 0) {
      zip_source_free(src);
      return false;
    }
  }
  if (index < 0) return false;
  const auto i = static_cast<zip_uint64_t>(index);
  if (folder || size <= stored_limit) zip_set_file_compression(za(archive), i, ZIP_CM_STORE, 0);
  else zip_set_file_compression(za(archive), i, ZIP_CM_DEFLATE, deflate_level);
  zip_file_set_mtime(za(archive), i, static_cast<time_t>(mtime), 0);
  return true;
}

bool zip_base::add_data(std::string name, const std::string& data) {
  const auto now = std::chrono::system_clock::to_time_t(platform::current_clock().utc_now());
  return add_source(name, &data, nullptr, data.size(), static_cast<std::int64_t>(now));
}

bool zip_base::add_item(const fs::path& path, const std::string& name, bool folder) {
  if (!fs::exists(path)) return false;
  std::error_code ec;
  const auto written = fs::last_write_time(path, ec);
  const std::int64_t mtime =
      ec ? 0 : static_cast<std::int64_t>(std::chrono::system_clock::to_time_t(
                   std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                       std::chrono::file_clock::to_sys(written))));
  if (folder) {
    const std::string none;
    return add_source(name, &none, nullptr, 0, mtime);
  }
  if (!fs::is_regular_file(path)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"only support adding folder and file");
    return false;
  }
  const std::uint64_t size = fs::file_size(path);
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  if (size <= eager_file_limit) {
    std::string data(size, '\0');
    in.read(data.data(), static_cast<std::streamsize>(size));
    if (static_cast<std::uint64_t>(in.gcount()) != size) return false;
    return add_source(name, &data, nullptr, size, mtime);
  }
  return add_source(name, nullptr, &path, size, mtime);
}

bool zip_base::add_path(const fs::path& path, const std::string& prefix) {
  if (!fs::exists(path) || !initialised) return false;
  const fs::path p = own_name(path);
  if (fs::is_regular_file(p)) return add_item(p, prefix + narrow_name(p), false);
  if (fs::is_directory(p)) {
    const std::string name = prefix + narrow_name(p) + "/";
    bool any = add_item(p, name, true);
    for (const auto& child : sorted_children(p)) any = add_path(child, name) || any;
    return any;
  }
  return false;
}

bool zip_base::add(fs::path path) { return add_path(path, std::string()); }

bool zip_base::add_folder(fs::path path, std::vector<fs::path> filters) {
  const fs::path p = own_name(path);
  return add_folder_filtered(p, narrow_name(p), filters, true);
}

bool zip_base::add_folder_filtered(const fs::path& folder, const std::string& prefix, const std::vector<fs::path>& filters,
                                   bool top) {
  if (!fs::is_directory(folder)) return false;
  const auto children = sorted_children(folder);
  // An empty folder below the top adds nothing and is no failure.
  if (children.empty()) return !top;
  for (const auto& child : children) {
    if (is_excluded(filters, child)) continue;
    const std::string name = prefix + "/" + narrow_name(child);
    bool ok = fs::is_directory(child) ? add_folder_filtered(child, name, filters, false) : add_item(child, name, false);
    if (!ok) return false;
  }
  return true;
}

bool zip_base::add_folder_contents(fs::path path) {
  if (!fs::is_directory(path)) return false;
  const auto children = sorted_children(path);
  if (children.empty()) return false;
  for (const auto& child : children)
    if (!add(child)) return false;
  return true;
}

bool zip_base::is_excluded(const std::vector<fs::path>& filters, const fs::path& entry) {
  for (const auto& filter : filters) {
    if (filter.stem() == "*") {
      if (entry.extension() == filter.extension()) return true;
    } else if (filter.has_parent_path()) {
      if (entry == filter) return true;
    } else if (entry.stem() == filter.stem()) {
      return true;
    }
  }
  return false;
}

// ---- the reader -------------------------------------------------------------

std::shared_ptr<unzip> unzip::open(const fs::path& path) {
  return made_or_null([&]() -> std::shared_ptr<unzip> {
    if (!fs::exists(path) || fs::file_size(path) == 0) return nullptr;
    auto file = std::make_shared<std::ifstream>(path, std::ios::binary);
    if (!*file) return nullptr;
    return std::make_shared<unzip_base>(*file, file);
  });
}

std::shared_ptr<unzip> unzip::open(std::istream& stream) {
  return made_or_null([&]() -> std::shared_ptr<unzip> { return std::make_shared<unzip_base>(stream); });
}

unzip_base::unzip_base(std::istream& stream, std::shared_ptr<std::istream> owned_stream)
    : stream(stream), owned_stream(std::move(owned_stream)) {
  open_archive();
}

unzip_base::~unzip_base() { logged([this] { cleanup(); }); }

void unzip_base::open_archive() {
  const std::uint64_t size = stream_size(stream);
  if (size == 0) {
    initialised = true;  // an archive without entries
    return;
  }
  source = std::make_unique<archive_source>(stream, size);
  archive = open_source(source->create(), ZIP_RDONLY, size);
  if (!archive) throw_located(exception, L"Failed to initialize archive.");
  initialised = true;
}

void unzip_base::cleanup() {
  if (!initialised) return;
  if (archive) zip_discard(za(archive));
  archive = nullptr;
  initialised = false;
}

bool unzip_base::close() {
  return logged([this] { cleanup(); });
}

bool unzip_base::contains(const std::string& name) {
  return archive && zip_name_locate(za(archive), name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW) >= 0;
}

bool unzip_base::write_entry(std::uint64_t index, const fs::path& target) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za(archive), index, 0, &st) != 0) return false;
  zip_file_t* entry = zip_fopen_index(za(archive), index, 0);
  if (!entry) return false;
  // Written beside the target and swapped in whole, so that a failure leaves
  // no half-written file; with the entry's own mode where the archive keeps
  // one, held to 0644 (0755 for an entry marked executable).
  platform::replace_options options;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za(archive), index, 0, &opsys, &attributes) == 0 && opsys == ZIP_OPSYS_UNIX) {
    const unsigned mode = (attributes >> 16) & 0777;
    if (mode != 0) options.permissions = mode & ((mode & 0111) ? 0755u : 0644u);
  }
  platform::durable_file out(target, options);
  bool ok = out.is_open();
  char buf[65536];
  // What the entry announced bounds what is taken from it.
  const std::uint64_t announced = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
  std::uint64_t written = 0;
  while (ok) {
    zip_int64_t n = zip_fread(entry, buf, sizeof buf);
    if (n < 0) ok = false;
    if (n <= 0) break;
    written += static_cast<std::uint64_t>(n);
    if (written > announced) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The entry %llu yields more than its %llu bytes.",
                        static_cast<unsigned long long>(index), static_cast<unsigned long long>(announced));
      ok = false;
      break;
    }
    ok = out.write(std::string_view(buf, static_cast<std::size_t>(n)));
  }
  ok = zip_fclose(entry) == 0 && ok;
  if (!ok || !out.commit()) return false;
  if (st.valid & ZIP_STAT_MTIME) {
    std::error_code ec;
    fs::last_write_time(target,
                        std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(static_cast<std::time_t>(st.mtime))), ec);
  }
  return true;
}

bool unzip_base::extract(const std::string& name, const std::string& target) {
  const fs::path path(target);
  const fs::path parent = path.parent_path();
  if (!parent.empty() && !fs::exists(parent) && !fs::create_directories(parent)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"DecompressArchive could not create directory.");
    return false;
  }
  zip_int64_t index = archive ? zip_name_locate(za(archive), name.c_str(), ZIP_FL_NOCASE | ZIP_FL_ENC_RAW) : -1;
  if (index < 0 || !write_entry(static_cast<std::uint64_t>(index), path)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"mz_zip_reader_extract_file_to_file() failed!");
    return false;
  }
  return true;
}

bool unzip_base::extract_all(const fs::path& folder, std::vector<fs::path>& paths, std::uint64_t most_bytes) {
  if (!archive) return true;
  const zip_int64_t count = zip_get_num_entries(za(archive), 0);
  // What the entries announce together, before anything is written.
  std::uint64_t announced = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za(archive), static_cast<zip_uint64_t>(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
      return false;
    announced += st.size;
    if (announced > most_bytes || announced < st.size) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The archive's entries announce more than the %llu bytes allowed.",
                        static_cast<unsigned long long>(most_bytes));
      return false;
    }
  }
  // The folder is made absolute and created first: the check below compares
  // resolved paths, and a folder that does not exist yet would stay relative.
  const fs::path root = fs::absolute(folder.empty() ? fs::current_path() : folder);
  std::error_code made;
  fs::create_directories(root, made);
  const fs::path base = fs::weakly_canonical(root);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za(archive), index, ZIP_FL_ENC_RAW);
    if (!raw) {
      std::cout << "mz_zip_reader_file_stat() failed!" << std::endl;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"mz_zip_reader_file_stat() failed!");
      return false;
    }
    const std::string name(raw);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za(archive), index, 0, &opsys, &attributes);
    if ((!name.empty() && name.back() == '/') || (attributes & 0x10)) continue;

    const fs::path target = root / entry_path(name);
    const fs::path resolved = fs::weakly_canonical(target);
    const auto rel = resolved.lexically_relative(base);
    if (leaves_folder(name) || rel.empty() || *rel.begin() == "..") {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The entry (%S) would be written outside the folder (%s); refused.",
                        name, platform::wide_name(folder));
      return false;
    }
    const fs::path parent = target.parent_path();
    if (!parent.empty() && !fs::exists(parent) && !fs::create_directories(parent)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"DecompressArchive could not create directory.");
      return false;
    }
    paths.push_back(folder / entry_path(name));
    if (!write_entry(index, target)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"mz_zip_reader_extract_to_file() failed!");
      return false;
    }
  }
  return true;
}

}  // namespace tessel::archive
