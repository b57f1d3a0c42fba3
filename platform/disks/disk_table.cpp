/*
 * Keeps the table of disks as small text files in one folder and answers from them which disks,
 * volumes, mount points and DOS device names exist. Nothing is cached: lookups read the files
 * again, and volumes are worked out from the partition tables in the backing files, so a change
 * made by another process shows at the next call. Names are folded to lower case for comparison
 * but stored as given. Changes that depend on the present contents take the table lock, read,
 * modify and replace a whole file. The order of list_disks and list_volumes matters, because the
 * HarddiskVolumeN names are positions in it.
 */
#include "platform/disks/disk_table.hpp"

#include "platform/disks/disk_bytes.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <cwctype>
#include <fstream>
#include <map>
#include <sstream>

#include "platform/process_env.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"

namespace platform::disks {

namespace fs = std::filesystem;

namespace {

// Characters with a meaning in the table files: a line break ends a record, a tab separates the
// two columns of the mount point and device files, and = separates name from value in a disk
// entry.
constexpr const char* value_specials = "\n\r\t=";
constexpr const wchar_t* disk_interface_class = L"{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

fs::path disk_file(DWORD number) { return disk_table_folder() / (std::to_string(number) + ".disk"); }

// A file that cannot be opened reads as empty text, so a table that was never written simply has
// no entries.
std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool parse_bool(const std::string& v) { return v == "1" || v == "true"; }

// Ten digits are enough for 4294967295 and cannot overflow the 64-bit sum, so the range check can
// wait until the end. Signs, spaces and empty text are refused, and out changes only on success.
bool parse_u32(const std::string& v, DWORD& out) {
  if (v.empty() || v.size() > 10) return false;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<unsigned>(c - '0');
  }
  if (n > 0xFFFFFFFFu) return false;
  out = static_cast<DWORD>(n);
  return true;
}

// Fills d from name=value lines. Unknown names and malformed optional values are skipped and leave
// the field as it was, while a bad number or format rejects the entry. A repeated name overrides
// the earlier line, except fail, which adds to the list.
bool parse_entry(const std::string& text, disk_entry& d) {
  std::istringstream in(text);
  std::string line;
  bool have_number = false, have_backing = false;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    // Split at the first = and unescaped only afterwards, so an escaped = or line break in the
    // value cannot be mistaken for a separator.
    std::string name = line.substr(0, eq), value = percent_unescape(line.substr(eq + 1));
    DWORD n = 0;
    if (name == "number") {
      if (!parse_u32(value, d.number)) return false;
      have_number = true;
    } else if (name == "backing") {
      d.backing = value;
      have_backing = !value.empty();
    } else if (name == "format") {
      if (!parse_backing_format(value, d.format)) return false;
    } else if (name == "security") {
      d.security = value;
    } else if (name == "instance_id") {
      d.instance_id = utf8_to_wide(value);
    } else if (name == "vendor") {
      d.vendor = value;
    } else if (name == "product") {
      d.product = value;
    } else if (name == "revision") {
      d.revision = value;
    } else if (name == "serial") {
      d.serial = value;
    } else if (name == "bus_type" && parse_u32(value, n)) {
      d.bus_type = n;
    } else if (name == "scsi") {
      unsigned a, b, c, e;
      // Catches trailing text: "0:1:2:3" converts four items, "0:1:2:3x" five, and only a count of
      // four is accepted. The lines for refused writes and failing controls use the same trick.
      char tail;
      if (value == "none")
        d.scsi.reset();
      else if (std::sscanf(value.c_str(), "%u:%u:%u:%u%c", &a, &b, &c, &e, &tail) == 4 && a < 256 && b < 256 &&
               c < 256 && e < 256)
        d.scsi = scsi_address{static_cast<BYTE>(a), static_cast<BYTE>(b), static_cast<BYTE>(c), static_cast<BYTE>(e)};
    } else if (name == "offline") {
      d.offline = parse_bool(value);
    } else if (name == "read_only") {
      d.read_only = parse_bool(value);
    } else if (name == "clustered") {
      d.clustered = parse_bool(value);
    } else if (name == "removable") {
      d.removable = parse_bool(value);
    } else if (name == "cdrom") {
      d.cdrom = parse_bool(value);
    } else if (name == "ui_number" && parse_u32(value, n)) {
      d.ui_number = n;
    } else if (name == "logical_sector_size" && parse_u32(value, n) && n >= 512 && (n & (n - 1)) == 0) {
      // n & (n - 1) is zero only for a power of two: 4096 passes, while 520 leaves 512 and is
      // ignored.
      d.logical_sector_size = n;
    } else if (name == "physical_sector_size" && parse_u32(value, n) && n >= 512 && (n & (n - 1)) == 0) {
      d.physical_sector_size = n;
    } else if (name == "refused_onlines" && parse_u32(value, n)) {
      d.refused_onlines = n;
    } else if (name == "refused_writes") {
      unsigned long long offset;
      unsigned count;
      char tail;
      // An offset and a count, both decimal: "1048576:2" refuses two writes at byte 1048576.
      if (std::sscanf(value.c_str(), "%llu:%u%c", &offset, &count, &tail) == 2) {
        d.refused_write_offset = offset;
        d.refused_writes = count;
      }
    } else if (name == "fail") {
      unsigned code, error;
      char tail;
      // The control code is hexadecimal and the error decimal: "70050:5" makes control 0x70050
      // fail with error 5.
      if (std::sscanf(value.c_str(), "%x:%u%c", &code, &error, &tail) == 2) d.failing_controls.emplace_back(code, error);
    }
  }
  // An optical drive may be without its medium: no backing.
  return have_number && (have_backing || d.cdrom);
}

// The counterpart of parse_entry: a field added to one needs its line in the other, or the next
// save drops it. Comment lines and unknown names of a hand-written file do not survive a save
// either, since parsing does not keep them.
std::string format_entry(const disk_entry& d) {
  std::ostringstream o;
  auto put = [&](const char* name, const std::string& value) {
    o << name << '=' << percent_escape(value, value_specials) << '\n';
  };
  put("number", std::to_string(d.number));
  // Made absolute because a process with another working directory may read the entry.
  if (!d.backing.empty()) put("backing", fs::absolute(d.backing).string());
  if (d.format != backing_format::raw) put("format", format_name(d.format));
  if (!d.security.empty()) put("security", d.security);
  put("instance_id", wide_to_utf8(d.instance_id));
  put("vendor", d.vendor);
  put("product", d.product);
  put("revision", d.revision);
  put("serial", d.serial);
  put("bus_type", std::to_string(d.bus_type));
  if (d.scsi) {
    char s[32];
    std::snprintf(s, sizeof s, "%u:%u:%u:%u", d.scsi->port, d.scsi->path_id, d.scsi->target_id, d.scsi->lun);
    put("scsi", s);
  } else {
    put("scsi", "none");
  }
  put("offline", d.offline ? "1" : "0");
  put("read_only", d.read_only ? "1" : "0");
  put("clustered", d.clustered ? "1" : "0");
  put("removable", d.removable ? "1" : "0");
  put("cdrom", d.cdrom ? "1" : "0");
  put("ui_number", std::to_string(d.ui_number));
  put("logical_sector_size", std::to_string(d.logical_sector_size));
  put("physical_sector_size", std::to_string(d.physical_sector_size));
  if (d.refused_onlines) put("refused_onlines", std::to_string(d.refused_onlines));
  // With the count at zero the line is left out, and the offset goes with it.
  if (d.refused_writes)
    put("refused_writes", std::to_string(d.refused_write_offset) + ":" + std::to_string(d.refused_writes));
  for (auto& [code, error] : d.failing_controls) {
    char s[32];
    std::snprintf(s, sizeof s, "%x:%u", code, error);
    put("fail", s);
  }
  return o.str();
}

// Mount points: access path -> volume name, keys in lower case.
std::map<std::wstring, std::pair<std::wstring, std::wstring>> read_mount_points() {
  std::map<std::wstring, std::pair<std::wstring, std::wstring>> out;
  std::istringstream in(read_text(disk_table_folder() / "mount_points"));
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    std::wstring path = utf8_to_wide(percent_unescape(line.substr(0, tab)));
    std::wstring volume = utf8_to_wide(percent_unescape(line.substr(tab + 1)));
    // The folded path is the key and the path as written is kept beside it for display. Of two
    // lines that differ only in case, the later one wins.
    if (!path.empty() && !volume.empty()) out[fold_name(path)] = {path, volume};
  }
  return out;
}

// DOS device definitions in file order (the newest of a name first).
std::vector<std::pair<std::wstring, std::wstring>> read_dos_devices() {
  std::vector<std::pair<std::wstring, std::wstring>> out;
  std::istringstream in(read_text(disk_table_folder() / "dos_devices"));
  std::string line;
  while (std::getline(in, line)) {
    auto tab = line.find('\t');
    if (tab == std::string::npos) continue;
    out.emplace_back(utf8_to_wide(percent_unescape(line.substr(0, tab))),
                     utf8_to_wide(percent_unescape(line.substr(tab + 1))));
  }
  return out;
}

// Writes the list in the order given, and that order is the shadowing order, so callers must keep
// the newest definition of a name in front.
bool write_dos_devices(const std::vector<std::pair<std::wstring, std::wstring>>& devices) {
  std::string text;
  for (auto& [name, target] : devices)
    text += percent_escape(wide_to_utf8(name), value_specials) + '\t' +
            percent_escape(wide_to_utf8(target), value_specials) + '\n';
  return replace_file_contents(disk_table_folder() / "dos_devices", text);
}

bool write_mount_points(const std::map<std::wstring, std::pair<std::wstring, std::wstring>>& points) {
  std::string text;
  // Writes the stored spelling, not the folded key, so the case of an access path survives a
  // rewrite.
  for (auto& [key, value] : points)
    text += percent_escape(wide_to_utf8(value.first), value_specials) + '\t' +
            percent_escape(wide_to_utf8(value.second), value_specials) + '\n';
  return replace_file_contents(disk_table_folder() / "mount_points", text);
}

}  // namespace

// Turns a text into a GUID that is the same on every call, which lets volumes without an
// identifier of their own keep a stable name. The first 16 of the 20 SHA-1 bytes are used, read in
// big-endian order.
GUID name_based_guid(const std::string& text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha1(), nullptr);
  // Marks the result as a version 5 GUID and, in the next line, sets the variant bits: a byte 0xC3
  // becomes 0x53 here and 0x83 there.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  GUID g;
  g.Data1 = static_cast<std::uint32_t>(digest[0]) << 24 | digest[1] << 16 | digest[2] << 8 | digest[3];
  g.Data2 = static_cast<std::uint16_t>(digest[4] << 8 | digest[5]);
  g.Data3 = static_cast<std::uint16_t>(digest[6] << 8 | digest[7]);
  std::memcpy(g.Data4, digest + 8, 8);
  return g;
}

namespace {

// Partitions that Windows mounts as volumes of their own: the recognised
// MBR types, and the GPT basic data, EFI system and recovery partitions.
bool holds_volume(const partition_table& t, const table_entry& e) {
  // Empty slots, containers that merely hold other partitions, and entries without a number have
  // no volume.
  if (e.length == 0 || e.container || e.number == 0) return false;
  if (t.style == table_style::mbr) return is_recognized_mbr_type(e.mbr_type);
  static const GUID recovery = parse_guid("de94bba4-06d1-4d40-a16a-bfd50179d6ac");
  return e.type == basic_data_type || e.type == efi_system_partition_type || e.type == recovery;
}

std::wstring volume_name(const disk_entry& d, const partition_table& t, const table_entry& e) {
  GUID g;
  // A GPT partition with an id is named by it, so the name follows the partition wherever the disk
  // goes.
  if (t.style == table_style::gpt && !is_zero_guid(e.id)) {
    g = e.id;
  } else {
    // Other partitions are named by disk signature and offset: signature 1234abcd at 1048576
    // hashes "mbr:1234abcd:1048576:0". The disk number joins in only when the signature is zero,
    // as two such disks with equal layouts would otherwise share names. Changing this text renames
    // existing volumes and orphans their mount points.
    char s[96];
    std::snprintf(s, sizeof s, "mbr:%08x:%llu:%u", t.signature, static_cast<unsigned long long>(e.offset),
                  t.signature == 0 ? d.number : 0u);
    g = name_based_guid(s);
  }
  return L"\\\\?\\Volume{" + utf8_to_wide(guid_string(g)) + L"}\\";
}

// Changes that read, modify and write a table file hold this lock, so that
// two processes changing it at once do not lose each other's change.
class table_lock {
 public:
  // Every instance opens the file anew, and flock treats separate opens as rivals even inside one
  // process. A function that holds the lock must therefore not call another that takes it, or it
  // waits forever; save_disk and the write helpers take none for this reason. Close-on-exec keeps
  // a started program from holding the lock further.
  table_lock() : fd_(::open((disk_table_folder() / ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600)) {
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  ~table_lock() {
    // Closing the descriptor also releases the lock.
    if (fd_ >= 0) ::close(fd_);
  }
  table_lock(const table_lock&) = delete;
  table_lock& operator=(const table_lock&) = delete;

 private:
  int fd_;
};

// Looks at the first two characters only, so "c:\data" passes as well; callers that want a bare
// drive check the length themselves.
bool is_drive(const std::wstring& s) {
  return s.size() >= 2 && std::iswalpha(static_cast<wint_t>(s[0])) && s[1] == L':';
}

}  // namespace

fs::path disk_table_folder() {
  fs::path p = machine_root() / "disks";
  std::error_code ec;
  fs::create_directories(p, ec);
  return p;
}

// An entry counts only when the number in its file name equals the one inside, so a copied file
// does not show up as a second disk with the same number. Files that do not parse are passed over.
std::vector<disk_entry> list_disks() {
  std::vector<disk_entry> out;
  std::error_code ec;
  for (auto& f : fs::directory_iterator(disk_table_folder(), ec)) {
    if (f.path().extension() != ".disk") continue;
    disk_entry d;
    DWORD n = 0;
    if (!parse_u32(f.path().stem().string(), n)) continue;
    if (parse_entry(read_text(f.path()), d) && d.number == n) out.push_back(std::move(d));
  }
  // Directory order is arbitrary; sorting by number gives volumes a repeatable order and with it
  // repeatable HarddiskVolumeN names.
  std::sort(out.begin(), out.end(), [](const disk_entry& a, const disk_entry& b) { return a.number < b.number; });
  return out;
}

std::optional<disk_entry> find_disk(DWORD number) {
  fs::path p = disk_file(number);
  std::error_code ec;
  if (!fs::exists(p, ec)) return std::nullopt;
  disk_entry d;
  if (!parse_entry(read_text(p), d) || d.number != number) return std::nullopt;
  return d;
}

bool save_disk(const disk_entry& disk) {
  // Mirrors the check at the end of parse_entry, so nothing is written that could not be read back
  // for lack of a backing.
  if (disk.backing.empty() && !disk.cdrom) return false;
  // The marker file lets disk_refusing_writes answer quickly when no refusals were ever set up. It
  // is made before the entry, so that no entry with refusals exists without it.
  if (disk.refused_writes && !fs::exists(disk_table_folder() / "refused_writes") &&
      !replace_file_contents(disk_table_folder() / "refused_writes", ""))
    return false;
  return replace_file_contents(disk_file(disk.number), format_entry(disk));
}

// False also when there was no such entry to remove.
bool remove_disk(DWORD number) {
  std::error_code ec;
  return fs::remove(disk_file(number), ec);
}

std::optional<DWORD> add_disk_at_free_number(disk_entry disk) {
  // Held from the scan to the save; otherwise two processes could pick the same number and one
  // entry would overwrite the other.
  table_lock lock;
  // Every entry file holds its number, readable or not.
  std::vector<DWORD> used;
  std::error_code ec;
  for (auto& f : fs::directory_iterator(disk_table_folder(), ec)) {
    DWORD n = 0;
    if (f.path().extension() == ".disk" && parse_u32(f.path().stem().string(), n)) used.push_back(n);
  }
  // The lowest gap is taken: with 0, 1 and 3 in use the new disk becomes 2.
  DWORD n = 0;
  while (std::find(used.begin(), used.end(), n) != used.end()) ++n;
  disk.number = n;
  if (!save_disk(disk)) return std::nullopt;
  return n;
}

bool set_disk_attributes(DWORD number, bool offline, bool read_only) {
  table_lock lock;
  auto d = find_disk(number);
  if (!d) return false;
  // Simulates a disk that will not come online at once. With refused_onlines at 2, two attempts
  // return false and change neither attribute, and the third succeeds. The count is saved each
  // time, so it carries over between processes.
  if (d->offline && !offline && d->refused_onlines > 0) {
    --d->refused_onlines;
    save_disk(*d);
    return false;
  }
  d->offline = offline;
  d->read_only = read_only;
  return save_disk(*d);
}

// True means that this write is to be refused, and one refusal has been used up by asking. Only a
// write starting exactly at the stored offset matches, not one that merely covers it.
bool take_refused_write(DWORD number, std::uint64_t offset) {
  table_lock lock;
  auto d = find_disk(number);
  if (!d || d->refused_writes == 0 || d->refused_write_offset != offset) return false;
  --d->refused_writes;
  save_disk(*d);
  return true;
}

std::optional<DWORD> disk_refusing_writes(const fs::path& file) {
  std::error_code ec;
  // Builds the path from machine_root directly, because disk_table_folder would create the folder
  // as a side effect of a mere lookup.
  if (!fs::exists(machine_root() / "disks" / "refused_writes", ec)) return std::nullopt;
  // Compares file identity rather than path text, so a link to the backing file is found too. The
  // first disk on that file is returned whatever its own count; take_refused_write makes the
  // decision.
  for (const auto& d : list_disks())
    if (!d.backing.empty() && fs::equivalent(d.backing, file, ec)) return d.number;
  return std::nullopt;
}

std::wstring disk_interface_path(const disk_entry& disk) {
  std::wstring id = disk.instance_id;
  // Backslashes would split the path, so they become #: SCSI\Disk\1 turns into \\?\SCSI#Disk#1#
  // followed by the interface class.
  std::replace(id.begin(), id.end(), L'\\', L'#');
  return L"\\\\?\\" + id + L"#" + disk_interface_class;
}

// Accepts the PhysicalDrive form and the interface path, both without regard to case. Optical
// drives are found by neither, even when their number matches.
std::optional<disk_entry> resolve_disk_name(const std::wstring& name) {
  std::wstring l = fold_name(name);
  const std::wstring prefix = L"\\\\.\\physicaldrive";
  if (l.rfind(prefix, 0) == 0) {
    DWORD n = 0;
    if (!parse_u32(wide_to_utf8(l.substr(prefix.size())), n)) return std::nullopt;
    auto d = find_disk(n);
    if (d && d->cdrom) return std::nullopt;
    return d;
  }
  if (l.rfind(L"\\\\?\\", 0) == 0 && l.size() > 4) {
    for (auto& d : list_disks())
      if (!d.cdrom && !d.instance_id.empty() && fold_name(disk_interface_path(d)) == l) return d;
  }
  return std::nullopt;
}

fs::path disk_backing_path(const std::wstring& name) {
  auto d = resolve_disk_name(name);
  return d ? d->backing : fs::path{};
}

// Regular files report their length through stat. A block device does not, so it is opened and
// asked for its size. Anything else fails, and size is written only on success.
bool backing_size(const fs::path& backing, std::uint64_t& size) {
  struct stat st;
  if (::stat(backing.c_str(), &st) != 0) return false;
  if (S_ISREG(st.st_mode)) {
    size = static_cast<std::uint64_t>(st.st_size);
    return true;
  }
  if (!S_ISBLK(st.st_mode)) return false;
  int fd = ::open(backing.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::uint64_t bytes = 0;
  bool ok = ::ioctl(fd, BLKGETSIZE64, &bytes) == 0;
  ::close(fd);
  if (ok) size = bytes;
  return ok;
}

bool disk_entry_size(const disk_entry& disk, std::uint64_t& size) {
  return backing_size(disk.backing, disk.format, size);
}

bool read_disk_table(const disk_entry& disk, partition_table& table, std::string& error) {
  DWORD e = 0;
  auto io = backing_io::open(disk.backing, disk.format, false, e);
  std::uint64_t size = 0;
  // The null check has to come first, as io is dereferenced right after it.
  if (!io || io->size(size) != ERROR_SUCCESS) {
    error = "the backing file cannot be read";
    return false;
  }
  sector_reader reader = [&io](std::uint64_t offset, void* buffer, std::size_t bytes) {
    std::size_t done = 0;
    // A short read counts as a failure, so the table parser never works on a partly filled buffer.
    return io->read(offset, buffer, bytes, done) == ERROR_SUCCESS && done == bytes;
  };
  return read_partition_table(reader, size, disk.logical_sector_size, table, error);
}

// Lists volumes by disk number and then in table order. Position N, counted from 1, is what
// HarddiskVolumeN means to target_volume and QueryDosDeviceW, so a filter or a sort added here
// renumbers those names.
std::vector<volume_info> list_volumes() {
  std::vector<volume_info> out;
  auto points = read_mount_points();
  auto paths_of = [&](const std::wstring& name) {
    std::vector<std::wstring> paths;
    for (auto& [key, value] : points)
      if (fold_name(value.second) == fold_name(name)) paths.push_back(value.first);
    std::sort(paths.begin(), paths.end(), [](const std::wstring& a, const std::wstring& b) { return fold_name(a) < fold_name(b); });
    return paths;
  };
  for (auto& d : list_disks()) {
    // An offline disk contributes nothing, which also moves the volumes of later disks down in the
    // numbering.
    if (d.offline) continue;
    if (d.cdrom) {
      // An optical drive without medium (no backing file) still has its
      // volume; reading it finds the device not ready.
      std::uint64_t size = 0;
      // The result is ignored on purpose: without a medium the size stays 0 and the volume is
      // still listed.
      disk_entry_size(d, size);
      char s[32];
      // Named by drive and not by disc, so the name and its mount points stay when the medium
      // changes.
      std::snprintf(s, sizeof s, "cdrom:%u", d.number);
      volume_info v;
      v.name = L"\\\\?\\Volume{" + utf8_to_wide(guid_string(name_based_guid(s))) + L"}\\";
      v.disk_number = d.number;
      v.length = size;
      v.cdrom = true;
      v.removable = true;
      v.backing = d.backing;
      v.format = d.format;
      v.access_paths = paths_of(v.name);
      out.push_back(std::move(v));
      continue;
    }
    partition_table t;
    std::string error;
    // A disk whose table cannot be read is skipped, and the others are still listed.
    if (!read_disk_table(d, t, error)) continue;
    for (auto& e : t.entries) {
      if (!holds_volume(t, e)) continue;
      volume_info v;
      v.name = volume_name(d, t, e);
      v.disk_number = d.number;
      v.partition_number = e.number;
      v.offset = e.offset;
      v.length = e.length;
      v.removable = d.removable;
      v.backing = d.backing;
      v.format = d.format;
      v.access_paths = paths_of(v.name);
      out.push_back(std::move(v));
    }
  }
  return out;
}

namespace {

// The volume a device target names: "\Device\HarddiskN\PartitionM",
// "\Device\HarddiskVolumeN" (the Nth volume) or "\??\Volume{...}".
std::optional<volume_info> target_volume(const std::wstring& target) {
  const std::wstring t = fold_name(target);
  unsigned disk = 0, partition = 0, index = 0;
  char tail = 0;
  const std::string narrow = wide_to_utf8(t);
  auto volumes = list_volumes();
  // The trailing %c makes the count 3 when text follows the partition number, so a longer path is
  // not taken for the partition itself.
  if (std::sscanf(narrow.c_str(), "\\device\\harddisk%u\\partition%u%c", &disk, &partition, &tail) == 2) {
    for (auto& v : volumes)
      if (v.disk_number == disk && v.partition_number == partition && partition != 0) return v;
    return std::nullopt;
  }
  if (std::sscanf(narrow.c_str(), "\\device\\harddiskvolume%u%c", &index, &tail) == 1) {
    // The number is 1-based: HarddiskVolume1 is volumes[0], and 0 names nothing.
    if (index >= 1 && index <= volumes.size()) return volumes[index - 1];
    return std::nullopt;
  }
  for (const wchar_t* prefix : {L"\\??\\volume{", L"\\\\?\\volume{"})
    if (t.rfind(prefix, 0) == 0) {
      std::wstring name = L"\\\\?\\" + t.substr(std::wcslen(prefix) - 7);
      if (name.back() != L'\\') name += L'\\';
      for (auto& v : volumes)
        if (fold_name(v.name) == name) return v;
    }
  return std::nullopt;
}

}  // namespace

std::optional<volume_info> resolve_volume(const std::wstring& path) {
  std::wstring l = fold_name(path);
  for (const wchar_t* prefix : {L"\\\\.\\", L"\\\\?\\"})
    if (l.rfind(prefix, 0) == 0 && is_drive(l.substr(4))) l = l.substr(4);
  std::wstring key;
  if (l.rfind(L"\\\\?\\volume{", 0) == 0) {
    if (l.back() != L'\\') l += L'\\';
    for (auto& v : list_volumes())
      if (fold_name(v.name) == l) return v;
    return std::nullopt;
  }
  // "c:" and "c:\" both become the key "c:\". If a DOS device defines the drive, its target alone
  // decides: when it names no volume the result is empty, without falling back to the mount point.
  if (is_drive(l) && (l.size() == 2 || (l.size() == 3 && l[2] == L'\\'))) {
    l = l.substr(0, 2) + L"\\";
    // The newest DOS device definition of the drive shadows its mount point.
    for (const auto& [name, target] : read_dos_devices())
      if (fold_name(name) == l.substr(0, 2)) return target_volume(target);
  }
  auto points = read_mount_points();
  // Keys of mount folders end with a backslash, so "c:\data" without one is not found.
  auto it = points.find(l);
  if (it == points.end()) return std::nullopt;
  std::wstring name = fold_name(it->second.second);
  // A mount point outlives its volume in the file. While the disk is offline or the partition
  // gone, the path resolves to nothing, and it works again once the volume is back.
  for (auto& v : list_volumes())
    if (fold_name(v.name) == name) return v;
  return std::nullopt;
}

// Replaces an existing entry for the path and does not ask whether the volume exists;
// SetVolumeMountPointW is the strict counterpart.
bool add_mount_point(const std::wstring& access_path, const std::wstring& volume_name) {
  if (access_path.empty() || access_path.back() != L'\\' || volume_name.empty()) return false;
  table_lock lock;
  auto points = read_mount_points();
  points[fold_name(access_path)] = {access_path, volume_name};
  return write_mount_points(points);
}

bool remove_mount_point(const std::wstring& access_path) {
  table_lock lock;
  auto points = read_mount_points();
  if (points.erase(fold_name(access_path)) == 0) return false;
  return write_mount_points(points);
}

DWORD GetLogicalDrives() {
  DWORD mask = 0;
  for (const auto& [key, point] : read_mount_points()) {
    (void)point;
    // Only roots such as "c:\" count, not mount folders. The range test is needed besides
    // is_drive, because iswalpha may accept letters outside a to z, for which the shift would be
    // out of range. C sets bit 2, value 4.
    if (key.size() == 3 && is_drive(key.substr(0, 2)) && key[0] >= L'a' && key[0] <= L'z')
      mask |= DWORD{1} << (key[0] - L'a');
  }
  for (const auto& [name, target] : read_dos_devices()) {
    std::wstring key = fold_name(name);
    if (key.size() == 2 && is_drive(key) && key[0] >= L'a' && key[0] <= L'z') mask |= DWORD{1} << (key[0] - L'a');
  }
  return mask;
}

DWORD QueryDosDeviceW(const wchar_t* name, wchar_t* buffer, DWORD size) {
  if (!name || !*name) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::wstring key = fold_name(name);
  std::wstring answer;
  // Joins the targets in file order, so the newest definition comes first, each closed by a NUL.
  for (const auto& [n, target] : read_dos_devices())
    if (fold_name(n) == key) answer += target + L'\0';
  // Only a name without a definition of its own gets an answer derived from the mounted volume.
  if (answer.empty()) {
    std::wstring volume_path;
    if (key.size() == 2 && is_drive(key))
      volume_path = key + L"\\";
    else if (key.rfind(L"volume{", 0) == 0 && key.back() == L'}')
      volume_path = L"\\\\?\\" + std::wstring(name);
    if (auto v = volume_path.empty() ? std::nullopt : resolve_volume(volume_path)) {
      auto all = list_volumes();
      for (std::size_t i = 0; i < all.size(); ++i)
        if (fold_name(all[i].name) == fold_name(v->name))
          answer = L"\\Device\\HarddiskVolume" + std::to_wstring(i + 1) + L'\0';
    }
  }
  if (answer.empty()) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  // The second NUL closes the list and counts towards the size: \Device\HarddiskVolume1 has 23
  // characters and needs a buffer of 25.
  answer += L'\0';
  if (!buffer || answer.size() > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  answer.copy(buffer, answer.size());
  SetLastError(ERROR_SUCCESS);
  return static_cast<DWORD>(answer.size());
}

BOOL DefineDosDeviceW(DWORD flags, const wchar_t* name, const wchar_t* target) {
  if (!name || !*name || std::wcschr(name, L'\t') || std::wcschr(name, L'\n') ||
      (target && (std::wcschr(target, L'\t') || std::wcschr(target, L'\n')))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  table_lock lock;
  auto devices = read_dos_devices();
  std::wstring key = fold_name(name);
  // Removes one definition at most, the newest that matches, so an older one of the same name
  // comes into force again.
  if (flags & DDD_REMOVE_DEFINITION) {
    std::wstring t = target ? std::wstring(target) : std::wstring();
    for (auto it = devices.begin(); it != devices.end(); ++it) {
      if (fold_name(it->first) != key) continue;
      // No target matches any definition. Otherwise the stored text must be equal or, without the
      // exact flag, begin with the target: \Device\Hard matches \Device\HarddiskVolume2. Unlike
      // the name, the target is compared with regard to case.
      bool match = !target || ((flags & DDD_EXACT_MATCH_ON_REMOVE) ? it->second == t : it->second.rfind(t, 0) == 0);
      if (!match) continue;
      devices.erase(it);
      if (!write_dos_devices(devices)) {
        SetLastError(ERROR_WRITE_FAULT);
        return FALSE_;
      }
      return TRUE_;
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE_;
  }
  if (!target || !*target) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  // Runs with the table lock held, which works because the check only reads and takes no lock.
  if ((flags & DDD_RAW_TARGET_PATH) && esp_raw_mount_refused(target)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE_;
  }
  std::wstring stored = (flags & DDD_RAW_TARGET_PATH) ? std::wstring(target) : L"\\??\\" + std::wstring(target);
  // Inserted in front, since readers take the first match as the newest.
  devices.insert(devices.begin(), {name, stored});
  if (!write_dos_devices(devices)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE_;
  }
  return TRUE_;
}

BOOL DeleteVolumeMountPointW(const std::wstring& root) {
  if (root.size() < 3 || root.back() != L'\\') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE_;
  }
  table_lock lock;
  auto points = read_mount_points();
  // Removes the mount point only; a DOS device definition of the same drive stays and still
  // resolves.
  if (points.erase(fold_name(root)) == 0) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE_;
  }
  if (!write_mount_points(points)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE_;
  }
  return TRUE_;
}

BOOL GetVolumeNameForVolumeMountPointW(const std::wstring& mount_point, std::wstring& volume_name) {
  if (mount_point.empty() || mount_point.back() != L'\\') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE_;
  }
  auto v = resolve_volume(mount_point);
  if (!v) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE_;
  }
  volume_name = v->name;
  return TRUE_;
}

bool esp_raw_mount_refused(const std::wstring& target) {
  std::error_code ec;
  // The presence of this file switches the refusal on; its contents are not read.
  if (!std::filesystem::exists(disk_table_folder() / "esp_raw_mount_refused", ec)) return false;
  auto v = target_volume(target);
  if (!v) return false;
  auto d = find_disk(v->disk_number);
  partition_table t;
  std::string error;
  if (!d || !read_disk_table(*d, t, error) || t.style != table_style::gpt) return false;
  // A volume record does not carry its partition type, so the entry is found again by its offset
  // on the disk. Whatever cannot be determined on the way counts as not refused.
  for (const auto& e : t.entries)
    if (e.offset == v->offset) return e.type == efi_system_partition_type;
  return false;
}

BOOL SetVolumeMountPointW(const std::wstring& root, const std::wstring& volume_name) {
  const std::wstring name = fold_name(volume_name);
  // The prefix test comes before name.back(), so an empty volume name is rejected without touching
  // its last character.
  if (root.size() < 3 || root.back() != L'\\' || name.rfind(L"\\\\?\\volume{", 0) != 0 || name.back() != L'\\') {
    SetLastError(ERROR_INVALID_NAME);
    return FALSE_;
  }
  table_lock lock;
  auto points = read_mount_points();
  // A path in use is refused instead of replaced; the caller has to delete the old mount point
  // first.
  if (points.count(fold_name(root))) {
    SetLastError(ERROR_DIR_NOT_EMPTY);
    return FALSE_;
  }
  auto volumes = list_volumes();
  // Only a volume listed now can be mounted, so one on an offline disk is not found.
  if (std::none_of(volumes.begin(), volumes.end(), [&](const volume_info& v) { return fold_name(v.name) == name; })) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return FALSE_;
  }
  points[fold_name(root)] = {root, volume_name};
  if (!write_mount_points(points)) {
    SetLastError(ERROR_WRITE_FAULT);
    return FALSE_;
  }
  return TRUE_;
}

std::wstring system_drive() {
  std::string s = read_text(disk_table_folder() / "system_drive");
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  // Exactly one letter may remain after trimming: "C" and a line break give C, while "C:" or an
  // empty file give an empty string.
  if (s.size() != 1 || !std::isalpha(static_cast<unsigned char>(s[0]))) return {};
  return utf8_to_wide(s);
}

bool set_system_drive(const std::wstring& letter) {
  return replace_file_contents(disk_table_folder() / "system_drive", wide_to_utf8(letter) + "\n");
}

bool write_table_sectors(const disk_entry& d, const sector_writes& writes) {
  DWORD e = 0;
  auto io = backing_io::open(d.backing, d.format, true, e);
  if (!io) return false;
  // Writes go out in the order given and stop at the first failure, with the earlier ones already
  // in place. The order is therefore the caller's means of deciding what a broken-off update
  // leaves behind.
  for (auto& [offset, bytes] : writes)
    if (io->write(offset, bytes.data(), bytes.size()) != ERROR_SUCCESS) return false;
  return io->flush() == ERROR_SUCCESS;
}

disk_snapshot snapshot_disk(const disk_entry& disk) {
  disk_snapshot s;
  s.entry = disk;
  disk_entry_size(disk, s.size);
  std::string error;
  // The error text is dropped; readers must look at table_ok before they use the table.
  s.table_ok = read_disk_table(disk, s.table, error);
  return s;
}

// Uses its own numbering, 0 for none or unreadable, 1 for MBR and 2 for GPT, which differs from
// the PARTITION_STYLE constants, where MBR is 0.
std::uint16_t partition_style_of(const disk_snapshot& s) {
  if (!s.table_ok) return 0;
  if (s.table.style == table_style::gpt) return 2;
  if (s.table.style != table_style::mbr) return 0;
  bool used = std::any_of(s.table.entries.begin(), s.table.entries.end(), [](auto& e) { return e.length != 0; });
  // An MBR with neither a signature nor a used entry counts as no style at all. A zero signature
  // with one entry of nonzero length still gives 1.
  return s.table.signature != 0 || used ? 1 : 0;
}

}  // namespace platform::disks
