#include "tessel/windows/cabinet.hpp"

#include <mspack.h>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <list>
#include <memory>
#include <vector>

#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace tessel::windows {

namespace fs = std::filesystem;

namespace {

// Decoding error codes, as reported by the decoder's error record.
enum fdi_error : int {
  fdi_none = 0,
  fdi_cabinet_not_found = 1,
  fdi_not_a_cabinet = 2,
  fdi_unknown_version = 3,
  fdi_corrupt = 4,
  fdi_no_memory = 5,
  fdi_bad_compression = 6,
  fdi_decompress = 7,
  fdi_target_file = 8,
  fdi_reserve_mismatch = 9,
  fdi_wrong_cabinet = 10,
  fdi_aborted = 11,
};

// Names and folders are limited to what fits a 256-byte field with its end.
constexpr std::size_t name_limit = 255;

// Cabinet attributes: read-only, hidden, system, archive; and the flag that
// says the stored time is already UTC.
constexpr int kept_attributes = 0x27;
constexpr int time_is_utc = 0x100;

int fdi_from_mspack(int error) {
  switch (error) {
    case MSPACK_ERR_OK:
      return fdi_none;
    case MSPACK_ERR_OPEN:
      return fdi_cabinet_not_found;
    case MSPACK_ERR_SIGNATURE:
      return fdi_not_a_cabinet;
    case MSPACK_ERR_NOMEMORY:
      return fdi_no_memory;
    case MSPACK_ERR_DECRUNCH:
      return fdi_decompress;
    case MSPACK_ERR_WRITE:
      return fdi_target_file;
    default:  // DATAFORMAT, CHECKSUM, READ, SEEK, ARGS
      return fdi_corrupt;
  }
}

struct decompressor_deleter {
  void operator()(mscab_decompressor* d) const { mspack_destroy_cab_decompressor(d); }
};

// The cabinets of one extraction, joined into one set. The decoder keeps
// the path it was given for each cabinet, so the paths live here as long as
// the set; closing the first cabinet closes every cabinet joined to it.
class cabinet_set {
 public:
  explicit cabinet_set(mscab_decompressor* d) : d_(d) {}
  ~cabinet_set() {
    if (first_) d_->close(d_, first_);
  }
  cabinet_set(const cabinet_set&) = delete;
  cabinet_set& operator=(const cabinet_set&) = delete;

  // Opens a cabinet; null with the decoder's error when it cannot be read.
  mscabd_cabinet* open(const fs::path& path) {
    paths_.push_back(path.string());
    return d_->open(d_, paths_.back().c_str());
  }
  void start(mscabd_cabinet* c) { first_ = last_ = c; }
  // Joins the next cabinet of the set; it is closed here when it does not fit.
  bool append(mscabd_cabinet* c) {
    if (d_->append(d_, last_, c) != MSPACK_ERR_OK) {
      d_->close(d_, c);
      return false;
    }
    last_ = c;
    return true;
  }
  mscabd_cabinet* first() const { return first_; }
  mscabd_cabinet* last() const { return last_; }

 private:
  mscab_decompressor* d_;
  std::list<std::string> paths_;
  mscabd_cabinet* first_ = nullptr;
  mscabd_cabinet* last_ = nullptr;
};

std::wstring entry_name(const mscabd_file* f) {
  std::string raw = f->filename ? f->filename : "";
  return (f->attribs & MSCAB_ATTRIB_UTF_NAME) ? from_utf8(raw) : to_wstring(raw);
}

// Splits a stored name into its folder elements and base name; false when an
// element would leave the target folder (absolute, drive or "..") .
bool split_entry(const std::wstring& name, std::vector<std::wstring>& elements) {
  elements.clear();
  if (name.empty() || name[0] == L'\\' || name[0] == L'/') return false;
  std::wstring part;
  auto flush = [&]() {
    if (part == L"..") return false;
    if (part.find(L':') != std::wstring::npos) return false;
    if (!part.empty() && part != L".") elements.push_back(part);
    part.clear();
    return true;
  };
  for (wchar_t c : name) {
    if (c == L'\\' || c == L'/') {
      if (!flush()) return false;
    } else {
      part += c;
    }
  }
  if (!flush()) return false;
  return !elements.empty();
}

bool wanted(const std::wstring& wanted_file, const std::vector<std::wstring>& elements) {
  return wanted_file.empty() || iequals(wanted_file, elements.back());
}

// The stored DOS date and time as seconds since 1970; local time unless the
// attributes say UTC.
std::time_t entry_time(const mscabd_file* f) {
  std::tm tm{};
  tm.tm_year = f->date_y - 1900;
  tm.tm_mon = f->date_m - 1;
  tm.tm_mday = f->date_d;
  tm.tm_hour = f->time_h;
  tm.tm_min = f->time_m;
  tm.tm_sec = f->time_s;
  if (f->attribs & time_is_utc) return ::timegm(&tm);
  tm.tm_isdst = -1;
  return std::mktime(&tm);
}

// Gives the extracted file its stored time and its read-only flag.
void apply_time_and_attributes(const fs::path& target, const mscabd_file* f) {
  std::time_t t = entry_time(f);
  std::error_code ec;
  if (t != static_cast<std::time_t>(-1))
    fs::last_write_time(target, std::chrono::file_clock::from_sys(std::chrono::system_clock::from_time_t(t)), ec);
  int attributes = f->attribs & kept_attributes;
  fs::perms write = fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write;
  if (attributes & MSCAB_ATTRIB_RDONLY)
    fs::permissions(target, write, fs::perm_options::remove, ec);
  else
    fs::permissions(target, fs::perms::owner_write, fs::perm_options::add, ec);
}

// A file of the folder by its name, letter case ignored as on the systems
// that write cabinet sets; the exact name when none matches.
fs::path in_folder(const fs::path& folder, const std::wstring& name) {
  fs::path exact = folder / platform::host_path(name);
  std::error_code ec;
  if (fs::exists(exact, ec)) return exact;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end; it.increment(ec))
    if (iequals(platform::wide_name(it->path().filename()), name)) return it->path();
  return exact;
}

}  // namespace

std::wstring get_fdi_error_text(int code) {
  switch (code) {
    case 0:
      return L"No error";
    case 1:
      return L"Cabinet not found";
    case 2:
      return L"Not a cabinet";
    case 3:
      return L"Unknown cabinet version";
    case 4:
      return L"Corrupt cabinet";
    case 5:
      return L"Memory allocation failed";
    case 6:
      return L"Unknown compression type";
    case 7:
      return L"Failure decompressing data";
    case 8:
      return L"Failure writing to target file";
    case 9:
      return L"Cabinets in set have different RESERVE sizes";
    case 10:
      return L"Cabinet returned on fdintNEXT_CABINET is incorrect";
    case 11:
      return L"Application aborted";
    default:
      return L"Unknown error";
  }
}

bool extract_cabinet(std::wstring cabinet_path, std::wstring file_name, std::wstring target_folder) {
  std::error_code ec;
  fs::path cabinet(platform::host_path(cabinet_path)), target(platform::host_path(target_folder));
  if (!fs::exists(fs::status(cabinet, ec)) || !fs::exists(fs::status(target, ec))) return false;

  if (to_string(target_folder).size() >= name_limit) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't copy target dir (%s)", target_folder);
    return false;
  }
  std::wstring cabinet_name = platform::wide_name(cabinet.filename());
  if (to_string(cabinet_name).size() >= name_limit) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't copy cab file name (%s)", cabinet_name);
    return false;
  }
  fs::path folder = cabinet.parent_path();
  if (to_string(platform::wide_name(folder)).size() + 1 >= name_limit) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't copy cab parent path (%s)", platform::wide_name(folder));
    return false;
  }
  if (to_string(file_name).size() >= name_limit) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't copy extract file name (%s)", file_name);
    return false;
  }

  std::unique_ptr<mscab_decompressor, decompressor_deleter> d(mspack_create_cab_decompressor(nullptr));
  if (!d) return false;
  auto fail = [&](int code) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to extract cab file. Error (%s)", get_fdi_error_text(code));
    return false;
  };

  // The cabinet and every cabinet it continues in, joined into one set.
  cabinet_set set(d.get());
  std::vector<std::wstring> names{cabinet_name};
  mscabd_cabinet* first = set.open(cabinet);
  if (!first) return fail(fdi_from_mspack(d->last_error(d.get())));
  set.start(first);
  while ((set.last()->flags & MSCAB_HDR_NEXTCAB) && set.last()->nextname) {
    std::wstring next = to_wstring(set.last()->nextname);
    if (to_string(next).size() >= name_limit) return false;
    for (const auto& seen : names)
      if (iequals(seen, next)) return fail(fdi_wrong_cabinet);
    std::vector<std::wstring> elements;
    if (!split_entry(next, elements) || elements.size() != 1) return fail(fdi_wrong_cabinet);
    names.push_back(next);
    mscabd_cabinet* c = set.open(in_folder(folder, next));
    if (!c) return fail(fdi_from_mspack(d->last_error(d.get())));
    if (!set.append(c)) return fail(fdi_wrong_cabinet);
  }

  // Every entry that would be written must stay below the target folder.
  struct planned {
    mscabd_file* file;
    fs::path path;
  };
  std::vector<planned> plan;
  for (mscabd_file* f = set.first()->files; f; f = f->next) {
    std::wstring name = entry_name(f);
    std::vector<std::wstring> elements;
    if (to_string(name).size() >= name_limit) continue;
    if (!split_entry(name, elements)) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Refused cabinet entry outside the target folder (%s)", name);
      return fail(fdi_aborted);
    }
    if (!wanted(file_name, elements)) continue;
    fs::path p = target;
    for (const auto& e : elements) p /= platform::host_path(e);
    plan.push_back({f, p});
  }

  bool extracted = false;
  for (const auto& item : plan) {
    extracted = true;
    fs::create_directories(item.path.parent_path());  // throws, as folder creation failures do
    // A read-only file of an earlier extraction is replaced.
    if (fs::exists(fs::symlink_status(item.path, ec)))
      fs::permissions(item.path, fs::perms::owner_write, fs::perm_options::add, ec);
    int rc = d->extract(d.get(), item.file, item.path.c_str());
    if (rc != MSPACK_ERR_OK) return fail(fdi_from_mspack(rc));
    apply_time_and_attributes(item.path, item.file);
  }
  return extracted;
}

}  // namespace tessel::windows
