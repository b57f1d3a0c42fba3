#include "platform/pe/pe_image.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>

#include "platform/errors.hpp"

namespace platform {

namespace {

constexpr std::uint64_t max_resource_size = 64u << 20;
constexpr int max_sections = 96;

std::uint16_t get16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
         (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}
void put64(std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

class file_reader {
 public:
  explicit file_reader(const std::filesystem::path& p) : fd_(::open(p.c_str(), O_RDONLY | O_CLOEXEC)) {
    struct stat st;
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0) {
      if (S_ISDIR(st.st_mode)) {
        ::close(fd_);
        fd_ = -1;
        errno = EACCES;
      } else {
        size_ = static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  ~file_reader() {
    if (fd_ >= 0) ::close(fd_);
  }
  file_reader(const file_reader&) = delete;
  file_reader& operator=(const file_reader&) = delete;

  bool is_open() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  // Reads exactly n bytes at offset; false when they are not all there.
  bool read(std::uint64_t offset, std::size_t n, std::uint8_t* out) const {
    if (offset > size_ || n > size_ - offset) return false;
    std::size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, out + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

struct section {
  std::uint32_t rva, virtual_size, raw_size, raw_offset;
};

// The file offset of an RVA range, when a section holds all of it.
bool rva_to_offset(const std::vector<section>& sections, std::uint32_t rva, std::uint32_t length,
                   std::uint64_t& offset) {
  for (const auto& s : sections) {
    std::uint64_t extent = s.raw_size;  // only bytes present in the file count
    if (rva >= s.rva && static_cast<std::uint64_t>(rva) - s.rva + length <= extent) {
      offset = static_cast<std::uint64_t>(s.raw_offset) + (rva - s.rva);
      return true;
    }
  }
  return false;
}

}  // namespace

DWORD read_pe_resource(const std::filesystem::path& file, WORD type, std::vector<std::uint8_t>& data) {
  data.clear();
  file_reader f(file);
  if (!f.is_open()) return win32_from_errno(errno);

  std::uint8_t dos[64];
  if (!f.read(0, sizeof dos, dos) || dos[0] != 'M' || dos[1] != 'Z') return ERROR_BAD_EXE_FORMAT;
  std::uint64_t pe = get32(dos + 0x3C);
  std::uint8_t coff[24];
  if (!f.read(pe, sizeof coff, coff) || std::memcmp(coff, "PE\0\0", 4) != 0) return ERROR_BAD_EXE_FORMAT;
  unsigned section_count = get16(coff + 4 + 2);
  unsigned optional_size = get16(coff + 4 + 16);
  if (section_count > max_sections) return ERROR_BAD_EXE_FORMAT;

  std::vector<std::uint8_t> opt(optional_size);
  if (optional_size < 2 || !f.read(pe + 24, optional_size, opt.data())) return ERROR_BAD_EXE_FORMAT;
  std::size_t count_at, dirs_at;
  switch (get16(opt.data())) {
    case 0x10B: count_at = 92; dirs_at = 96; break;
    case 0x20B: count_at = 108; dirs_at = 112; break;
    default: return ERROR_BAD_EXE_FORMAT;
  }
  if (optional_size < count_at + 4) return ERROR_BAD_EXE_FORMAT;
  std::uint32_t dir_count = get32(opt.data() + count_at);
  if (dir_count <= 2 || optional_size < dirs_at + 3 * 8) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  std::uint32_t rsrc_rva = get32(opt.data() + dirs_at + 16);
  std::uint32_t rsrc_size = get32(opt.data() + dirs_at + 20);
  if (rsrc_rva == 0 || rsrc_size < 16) return ERROR_RESOURCE_TYPE_NOT_FOUND;

  std::vector<section> sections;
  std::uint64_t table = pe + 24 + optional_size;
  for (unsigned i = 0; i < section_count; ++i) {
    std::uint8_t h[40];
    if (!f.read(table + 40ull * i, sizeof h, h)) return ERROR_BAD_EXE_FORMAT;
    sections.push_back({get32(h + 12), get32(h + 8), get32(h + 16), get32(h + 20)});
  }

  // The resource directory, as far as its section holds it in the file.
  if (rsrc_size > max_resource_size) return ERROR_BAD_EXE_FORMAT;
  std::uint64_t rsrc_offset = 0;
  std::uint32_t present = 0;
  for (const auto& s : sections) {
    if (rsrc_rva >= s.rva && rsrc_rva - s.rva < s.raw_size) {
      rsrc_offset = static_cast<std::uint64_t>(s.raw_offset) + (rsrc_rva - s.rva);
      present = std::min(rsrc_size, s.raw_size - (rsrc_rva - s.rva));
      break;
    }
  }
  if (present < 16) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  std::vector<std::uint8_t> rsrc(present);
  if (!f.read(rsrc_offset, present, rsrc.data())) return ERROR_BAD_EXE_FORMAT;

  // Walks one directory level: the entry with the id (or the first entry when
  // any is true). Returns the entry's offset field, or false.
  auto find_entry = [&](std::uint32_t dir, bool any, std::uint32_t id, std::uint32_t& target) {
    if (dir > rsrc.size() || rsrc.size() - dir < 16) return false;
    unsigned named = get16(rsrc.data() + dir + 12);
    unsigned ids = get16(rsrc.data() + dir + 14);
    for (unsigned i = 0; i < named + ids; ++i) {
      std::uint64_t e = dir + 16 + 8ull * i;
      if (e + 8 > rsrc.size()) return false;
      std::uint32_t name = get32(rsrc.data() + e);
      if (any || (i >= named && !(name & 0x80000000u) && name == id)) {
        target = get32(rsrc.data() + e + 4);
        return true;
      }
    }
    return false;
  };

  std::uint32_t entry;
  if (!find_entry(0, false, type, entry) || !(entry & 0x80000000u)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (!find_entry(entry & 0x7FFFFFFFu, true, 0, entry) || !(entry & 0x80000000u)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (!find_entry(entry & 0x7FFFFFFFu, true, 0, entry) || (entry & 0x80000000u)) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  if (entry > rsrc.size() || rsrc.size() - entry < 16) return ERROR_RESOURCE_TYPE_NOT_FOUND;
  std::uint32_t data_rva = get32(rsrc.data() + entry);
  std::uint32_t data_size = get32(rsrc.data() + entry + 4);
  if (data_size > max_resource_size) return ERROR_BAD_EXE_FORMAT;
  std::uint64_t data_offset;
  if (!rva_to_offset(sections, data_rva, data_size, data_offset)) return ERROR_BAD_EXE_FORMAT;
  data.resize(data_size);
  if (!f.read(data_offset, data_size, data.data())) {
    data.clear();
    return ERROR_BAD_EXE_FORMAT;
  }
  return ERROR_SUCCESS;
}

std::vector<std::uint8_t> build_pe_image(WORD machine, WORD type, const std::vector<std::uint8_t>& data,
                                         WORD language) {
  const bool plus = machine == IMAGE_FILE_MACHINE_AMD64 || machine == IMAGE_FILE_MACHINE_IA64;
  const std::uint32_t file_align = 0x200, section_align = 0x1000, rsrc_rva = 0x1000;
  const std::uint32_t optional_size = plus ? 240 : 224;
  const std::uint32_t pe = 0x40;

  // The resource section: three one-entry directories, the data entry, the data.
  std::vector<std::uint8_t> rsrc(3 * 24 + 16);
  auto directory = [&](std::size_t at, std::uint32_t id, std::uint32_t target) {
    put16(rsrc, at + 14, 1);
    put32(rsrc, at + 16, id);
    put32(rsrc, at + 20, target);
  };
  directory(0, type, 0x80000000u | 24);
  directory(24, 1, 0x80000000u | 48);
  directory(48, language, 72);
  std::uint32_t data_at = static_cast<std::uint32_t>(rsrc.size());
  put32(rsrc, 72, rsrc_rva + data_at);
  put32(rsrc, 76, static_cast<std::uint32_t>(data.size()));
  rsrc.insert(rsrc.end(), data.begin(), data.end());
  const std::uint32_t rsrc_size = static_cast<std::uint32_t>(rsrc.size());
  const std::uint32_t raw_size = (rsrc_size + file_align - 1) / file_align * file_align;
  const std::uint32_t image_size = rsrc_rva + (rsrc_size + section_align - 1) / section_align * section_align;

  std::vector<std::uint8_t> img(file_align + raw_size);
  img[0] = 'M';
  img[1] = 'Z';
  put32(img, 0x3C, pe);
  std::memcpy(img.data() + pe, "PE\0\0", 4);
  std::size_t c = pe + 4;
  put16(img, c, machine);
  put16(img, c + 2, 1);
  put16(img, c + 16, optional_size);
  put16(img, c + 18, plus ? 0x2022 : 0x2102);  // executable DLL (large-address-aware / 32-bit)
  std::size_t o = pe + 24;
  put16(img, o, plus ? 0x20B : 0x10B);
  put32(img, o + 8, raw_size);  // initialised data
  if (plus) {
    put64(img, o + 24, 0x180000000ull);
  } else {
    put32(img, o + 24, rsrc_rva);  // base of data
    put32(img, o + 28, 0x10000000u);
  }
  put32(img, o + 32, section_align);
  put32(img, o + 36, file_align);
  put16(img, o + 40, 6);  // operating system version 6.0
  put16(img, o + 48, 6);  // subsystem version 6.0
  put32(img, o + 56, image_size);
  put32(img, o + 60, file_align);  // size of headers
  put16(img, o + 68, 3);           // console subsystem
  std::size_t dirs = o + (plus ? 112 : 96);
  put32(img, o + (plus ? 108 : 92), 16);
  put32(img, dirs + 16, rsrc_rva);
  put32(img, dirs + 20, rsrc_size);
  std::size_t s = o + optional_size;
  std::memcpy(img.data() + s, ".rsrc", 5);
  put32(img, s + 8, rsrc_size);
  put32(img, s + 12, rsrc_rva);
  put32(img, s + 16, raw_size);
  put32(img, s + 20, file_align);
  put32(img, s + 36, 0x40000040u);  // initialised data, readable
  std::memcpy(img.data() + file_align, rsrc.data(), rsrc.size());
  return img;
}

}  // namespace platform
