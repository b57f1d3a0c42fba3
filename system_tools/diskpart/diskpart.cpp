// The disk partitioner of the stand-in, for the scripts this system runs:
//   diskpart /s <script>
// Lines (letter case ignored, "sel" or "select", "del" or "delete"):
//   sel disk <n>                 a disk of the disk table
//   sel partition <n>            the partition of Windows number n
//   clean                        the first and last MiB become zeros (the
//                                MBR, the GPT and its backup go)
//   convert gpt                  an empty GPT on a disk without partitions
//   create partition primary|efi size=<MiB> offset=<KiB>
//                                a partition there, selected; its first
//                                sector is cleared so that no earlier file
//                                system shows through (an MBR disk without
//                                a table gets one first; "efi" needs GPT)
//   format quick fs=ntfs|fat32|fat label="<label>"
//                                the selected partition's volume, by the
//                                Debian tools (mkntfs, mkfs.fat)
//   assign letter=<L>            the drive letter of the selected volume
//   active                       the MBR boot flag of the selected partition
//   del partition                the selected partition (its letters go)
//   exit
// Every line read is appended to "<machine root>/logs/diskpart.log". A line
// the stand-in does not know, a bad number, a missing disk or partition, a
// place that is not free or a failed write ends the run with exit code 1
// (the lines before it took effect); 0 after "exit" or the end of the
// script. Only disks of the disk table are reached.
#include <algorithm>
#include <cctype>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/disks/backing_io.hpp"
#include "platform/disks/disk_bytes.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_format.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace pd = platform::disks;

namespace {

constexpr std::uint64_t mib = 1ull << 20;

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The words of a line; a double-quoted text is one word without its quotes.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  bool quoted = false, any = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
      any = true;
    } else if (!quoted && (c == ' ' || c == '\t' || c == '\r')) {
      if (any) out.push_back(w);
      w.clear();
      any = false;
    } else {
      w += c;
      any = true;
    }
  }
  if (any) out.push_back(w);
  return out;
}

int fail(const std::string& text) {
  std::printf("DiskPart has encountered an error: %s\n", text.c_str());
  return 1;
}

// A decimal number of at most 15 digits.
std::optional<std::uint64_t> number(const std::string& text) {
  if (text.empty() || text.size() > 15 || !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(text);
}

// "name=value" of a word; empty when the word has another name.
std::optional<std::string> argument(const std::string& word, const std::string& name) {
  const auto eq = word.find('=');
  if (eq == std::string::npos || lower(word.substr(0, eq)) != name) return std::nullopt;
  return word.substr(eq + 1);
}

platform::GUID random_guid() {
  static std::random_device rd;
  std::uint8_t b[16];
  for (auto& x : b) x = static_cast<std::uint8_t>(rd());
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  platform::GUID id;
  id.Data1 = pd::le32(b);
  id.Data2 = pd::le16(b + 4);
  id.Data3 = pd::le16(b + 6);
  std::memcpy(id.Data4, b + 8, 8);
  return id;
}

bool write_zeros(const pd::disk_entry& disk, std::uint64_t offset, std::uint64_t length) {
  platform::DWORD error = 0;
  auto io = pd::backing_io::open(disk.backing, disk.format, true, error);
  if (!io) return false;
  std::vector<char> zeros(static_cast<std::size_t>(std::min<std::uint64_t>(length, mib)), 0);
  for (std::uint64_t done = 0; done < length;) {
    const std::uint64_t n = std::min<std::uint64_t>(length - done, zeros.size());
    if (io->write(offset + done, zeros.data(), static_cast<std::size_t>(n)) != 0) return false;
    done += n;
  }
  return io->flush() == 0;
}

bool clean(const pd::disk_entry& disk) {
  std::uint64_t size = 0;
  if (!pd::disk_entry_size(disk, size)) return false;
  const std::uint64_t span = std::min<std::uint64_t>(size, mib);
  return write_zeros(disk, 0, span) && (size <= span || write_zeros(disk, size - span, span));
}

std::vector<std::uint8_t> sector0(const pd::disk_entry& disk) {
  std::vector<std::uint8_t> s(disk.logical_sector_size ? disk.logical_sector_size : 512, 0);
  platform::DWORD error = 0;
  auto io = pd::backing_io::open(disk.backing, disk.format, false, error);
  std::size_t n = 0;
  if (!io || io->read(0, s.data(), s.size(), n) != 0 || n != s.size()) return {};
  return s;
}

// Writes a changed table; the MBR's boot code stays.
std::string store(const pd::disk_snapshot& s, const pd::partition_table& table) {
  std::vector<std::uint8_t> boot;
  if (table.style == pd::table_style::mbr && (boot = sector0(s.entry)).empty()) return "The disk cannot be read.";
  pd::sector_writes writes;
  std::string error;
  if (!pd::build_table_sectors(table, s.size, s.entry.logical_sector_size, boot, writes, error)) return error;
  if (!pd::write_table_sectors(s.entry, writes)) return "The disk cannot be written.";
  return {};
}

std::optional<pd::volume_info> volume_at(platform::DWORD disk, std::uint64_t offset) {
  for (auto& v : pd::list_volumes())
    if (v.disk_number == disk && v.offset == offset && !v.cdrom) return v;
  return std::nullopt;
}

bool has_partitions(const pd::partition_table& t) {
  return std::any_of(t.entries.begin(), t.entries.end(), [](const pd::table_entry& e) { return e.length != 0; });
}

// The state of one run.
struct session {
  std::optional<pd::disk_entry> disk;
  std::optional<std::uint64_t> partition;  // offset of the selected partition

  std::optional<pd::disk_snapshot> snapshot(std::string& error) {
    if (!disk) {
      error = "There is no disk selected.";
      return std::nullopt;
    }
    auto s = pd::snapshot_disk(*disk);
    if (!s.table_ok) {
      error = "The disk's partition table cannot be read.";
      return std::nullopt;
    }
    return s;
  }

  std::string select_partition(std::uint64_t n) {
    std::string error;
    auto s = snapshot(error);
    if (!s) return error;
    for (const auto& e : s->table.entries)
      if (e.number == n && e.length != 0) {
        partition = e.offset;
        return {};
      }
    return "The partition you specified is not valid.";
  }

  std::string convert_gpt() {
    std::string error;
    auto s = snapshot(error);
    if (!s) return error;
    if (has_partitions(s->table) || s->table.style == pd::table_style::gpt)
      return "The specified disk is not convertible.";
    pd::partition_table t;
    t.style = pd::table_style::gpt;
    t.disk_id = random_guid();
    partition.reset();
    return store(*s, t);
  }

  std::string create(bool efi, std::uint64_t size_mib, std::uint64_t offset_kib) {
    std::string error;
    auto s = snapshot(error);
    if (!s) return error;
    const std::uint64_t bps = s->entry.logical_sector_size ? s->entry.logical_sector_size : 512;
    if (size_mib == 0 || size_mib > (s->size >> 20) || offset_kib > (s->size >> 10))
      return "The size or offset is not valid.";
    const std::uint64_t offset = offset_kib * 1024, length = size_mib * mib;
    if (offset % bps || offset == 0) return "The offset is not valid.";
    pd::partition_table t = s->table;
    if (t.style == pd::table_style::raw) {
      if (efi) return "The disk is not a GPT disk.";
      t = pd::partition_table{};
      t.style = pd::table_style::mbr;
      t.signature = random_guid().Data1 | 1;
    }
    const std::uint64_t begin = t.style == pd::table_style::gpt ? t.first_usable : bps;
    const std::uint64_t end = t.style == pd::table_style::gpt ? t.first_usable + t.usable_length : s->size;
    if (offset < begin || offset + length > end) return "There is not enough usable space for this operation.";
    for (const auto& e : t.entries)
      if (e.length != 0 && !e.container && offset < e.offset + e.length && e.offset < offset + length)
        return "There is not enough usable space for this operation.";
    pd::table_entry e;
    e.offset = offset;
    e.length = length;
    if (t.style == pd::table_style::gpt) {
      e.type = efi ? pd::efi_system_partition_type : pd::basic_data_type;
      e.id = random_guid();
      t.entries.push_back(e);
    } else {
      if (efi) return "The disk is not a GPT disk.";
      e.mbr_type = 7;
      if (t.entries.size() < 4) t.entries.resize(4);
      auto slot = std::find_if(t.entries.begin(), t.entries.begin() + 4, [](auto& x) { return x.length == 0; });
      if (slot == t.entries.begin() + 4) return "The disk has no free primary partition slot.";
      *slot = e;
    }
    if (!(error = store(*s, t)).empty()) return error;
    if (!write_zeros(s->entry, offset, bps)) return "The disk cannot be written.";
    partition = offset;
    return {};
  }

  std::optional<pd::volume_info> selected_volume(std::string& error) {
    if (!disk || !partition) {
      error = "There is no partition selected.";
      return std::nullopt;
    }
    auto v = volume_at(disk->number, *partition);
    if (!v) error = "The selected partition holds no volume.";
    return v;
  }

  std::string format(const std::string& fs, const std::string& label) {
    std::string error;
    auto v = selected_volume(error);
    if (!v) return error;
    std::wstring status;
    if (pd::format_volume(*v, platform::utf8_to_wide(fs), platform::utf8_to_wide(label), 0, false, status) !=
        pd::format_ok)
      return "The volume cannot be formatted: " + platform::wide_to_utf8(status);
    return {};
  }

  std::string assign(char letter) {
    std::string error;
    auto v = selected_volume(error);
    if (!v) return error;
    const std::wstring root = std::wstring(1, static_cast<wchar_t>(letter)) + L":\\";
    if (auto other = pd::resolve_volume(root); other && other->name != v->name)
      return "The specified drive letter is not free to be assigned.";
    if (!pd::add_mount_point(root, v->name)) return "The drive letter cannot be assigned.";
    return {};
  }

  std::string activate() {
    std::string error;
    auto s = snapshot(error);
    if (!s) return error;
    if (!partition) return "There is no partition selected.";
    if (s->table.style != pd::table_style::mbr) return "The selected disk is not a fixed MBR disk.";
    pd::partition_table t = s->table;
    bool found = false;
    for (std::size_t i = 0; i < t.entries.size() && i < 4; ++i) {
      t.entries[i].boot = t.entries[i].length != 0 && t.entries[i].offset == *partition;
      found = found || t.entries[i].boot;
    }
    if (!found) return "Only a primary partition can be marked active.";
    return store(*s, t);
  }

  std::string remove() {
    std::string error;
    auto s = snapshot(error);
    if (!s) return error;
    if (!partition) return "There is no partition selected.";
    if (auto v = volume_at(disk->number, *partition))
      for (const auto& path : v->access_paths) pd::remove_mount_point(path);
    pd::partition_table t = s->table;
    bool found = false;
    if (t.style == pd::table_style::gpt) {
      auto it = std::find_if(t.entries.begin(), t.entries.end(), [&](auto& e) { return e.offset == *partition; });
      if ((found = it != t.entries.end())) t.entries.erase(it);
    } else {
      for (std::size_t i = 0; i < t.entries.size() && i < 4; ++i)
        if (t.entries[i].length != 0 && t.entries[i].offset == *partition) {
          t.entries[i] = pd::table_entry{};
          found = true;
        }
    }
    if (!found) return "The partition you specified is not valid.";
    partition.reset();
    return store(*s, t);
  }
};

int run(std::ifstream& script, std::ofstream& log) {
  session state;
  std::string line;
  while (std::getline(script, line)) {
    log << line << '\n';
    log.flush();
    const auto w = words(line);
    if (w.empty()) continue;
    const std::string verb = lower(w[0]);
    const std::string object = w.size() > 1 ? lower(w[1]) : std::string();
    std::string error;
    if ((verb == "sel" || verb == "select") && w.size() == 3 && object == "disk") {
      auto n = number(w[2]);
      if (!n || *n > 0xFFFFFFFFu || !(state.disk = pd::find_disk(static_cast<platform::DWORD>(*n))))
        return fail("The disk you specified is not valid.");
      state.partition.reset();
      std::printf("Disk %s is now the selected disk.\n", w[2].c_str());
      continue;
    } else if ((verb == "sel" || verb == "select") && w.size() == 3 && object == "partition") {
      auto n = number(w[2]);
      if (!n) return fail("The partition you specified is not valid.");
      error = state.select_partition(*n);
    } else if (verb == "clean" && w.size() == 1) {
      if (!state.disk) return fail("There is no disk selected.");
      if (!clean(*state.disk)) return fail("The device is not ready.");
      state.partition.reset();
    } else if (verb == "convert" && w.size() == 2 && object == "gpt") {
      error = state.convert_gpt();
    } else if (verb == "create" && w.size() == 5 && object == "partition" &&
               (lower(w[2]) == "primary" || lower(w[2]) == "efi")) {
      auto size = argument(w[3], "size");
      auto offset = argument(w[4], "offset");
      auto s = size ? number(*size) : std::nullopt;
      auto o = offset ? number(*offset) : std::nullopt;
      if (!s || !o) return fail("The arguments specified for this command are not valid.");
      error = state.create(lower(w[2]) == "efi", *s, *o);
    } else if (verb == "format" && w.size() == 4 && lower(w[1]) == "quick") {
      auto fs = argument(w[2], "fs");
      auto label = argument(w[3], "label");
      if (!fs || !label || label->size() > 32) return fail("The arguments specified for this command are not valid.");
      const std::string f = lower(*fs);
      if (f != "ntfs" && f != "fat32" && f != "fat") return fail("The file system is not supported.");
      error = state.format(f, *label);
    } else if (verb == "assign" && w.size() == 2) {
      auto letter = argument(w[1], "letter");
      if (!letter || letter->size() != 1 || !std::isalpha(static_cast<unsigned char>((*letter)[0])))
        return fail("The arguments specified for this command are not valid.");
      error = state.assign(static_cast<char>(std::toupper(static_cast<unsigned char>((*letter)[0]))));
    } else if (verb == "active" && w.size() == 1) {
      error = state.activate();
    } else if ((verb == "del" || verb == "delete") && w.size() == 2 && object == "partition") {
      error = state.remove();
    } else if (verb == "exit" && w.size() == 1) {
      return 0;
    } else {
      return fail("The command is not known here: " + line);
    }
    if (!error.empty()) return fail(error);
    std::printf("DiskPart succeeded: %s\n", line.c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  if (argc != 3 || lower(argv[1]) != "/s") return fail("The arguments specified for this command are not valid.");
  std::ifstream script(argv[2]);
  if (!script) return fail("The system cannot find the file specified.");
  std::error_code ec;
  std::filesystem::create_directories(platform::machine_root() / "logs", ec);
  std::ofstream log(platform::machine_root() / "logs" / "diskpart.log", std::ios::app);
  return run(script, log);
}
