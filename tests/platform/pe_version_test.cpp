/*
 * Builds version resources and small PE images in memory, writes them to a temporary folder and
 * reads them back through the Win32-style version calls. sample() supplies the known values, and
 * the helpers turn a file into a block and a block into a text or number to compare. Further tests
 * set the writer and reader against the mingw tools, check the error for each kind of unsuitable
 * file, and feed in cut, altered and random bytes to see that results stay inside the block.
 */
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/errors.hpp"
#include "platform/pe/pe_image.hpp"
#include "platform/pe/version_resource.hpp"
#include "platform/utf.hpp"
#include "test_support.hpp"

namespace {

using namespace platform;

// Two translations but one string table: 040904b0 is language 0x0409 with code page 1200 (0x04b0).
// The accented letter checks that text survives as UTF-16.
version_resource sample() {
  version_resource r;
  r.fixed.dwFileVersionMS = 0x000A0000;  // 10.0
  r.fixed.dwFileVersionLS = 0x4A610002;  // 19041.2
  r.fixed.dwProductVersionMS = 0x00010002;
  r.fixed.dwProductVersionLS = 0x00030004;
  r.fixed.dwFileType = 2;
  r.translations = {{0x0409, 1200}, {0x0407, 1252}};
  r.tables = {{L"040904b0", {{L"CompanyName", L"Example Co"}, {L"ProductName", L"Sample \u00e9"}, {L"Empty", L""}}}};
  return r;
}

// The string is built from a byte range, so zero bytes inside the image are kept. An existing file
// of that name is replaced, which the loops below rely on.
std::string write_image(const velmor_test::temp_dir& dir, const std::string& name, const std::vector<std::uint8_t>& b) {
  std::string path = (dir / name).string();
  velmor_test::write_file(path, std::string(b.begin(), b.end()));
  return path;
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failure
// the caller still gets a block, perhaps an empty one.
std::vector<std::uint8_t> read_block(const std::string& path) {
  std::wstring file = utf8_to_wide(path);
  DWORD size = GetFileVersionInfoSizeW(file);
  std::vector<std::uint8_t> block;
  EXPECT_GT(size, 0u) << path << " error " << GetLastError();
  EXPECT_TRUE(GetFileVersionInfoW(file, size, block));
  return block;
}

std::wstring text_value(const std::vector<std::uint8_t>& block, const std::wstring& path) {
  const std::uint8_t* v = nullptr;
  UINT n = 0;
  if (!VerQueryValueW(block, path, &v, &n)) return L"<none>";
  // For texts n counts UTF-16 units, hence 2 * n bytes. The count may include the terminator, so
  // the text is cut at the first zero.
  std::wstring t = utf16le_to_wide(v, 2 * n);
  return t.substr(0, t.find(L'\0'));
}

// Takes the fixed part as an array of DWORDs: 0 is the signature, 2 and 3 the file version, 4 and
// 5 the product version, 9 the file type. The 52 bytes required hold 13 of them, so index must
// stay below 13.
DWORD fixed_field(const std::vector<std::uint8_t>& block, int index) {
  const std::uint8_t* v = nullptr;
  UINT n = 0;
  if (!VerQueryValueW(block, L"\\", &v, &n) || n < 52) return 0xDEAD;
  DWORD out;
  // Copied rather than cast, so v needs no alignment.
  std::memcpy(&out, v + 4 * index, 4);
  return out;
}

bool have_mingw() {
  return std::system("command -v x86_64-w64-mingw32-windres >/dev/null 2>&1 && "
                     "command -v x86_64-w64-mingw32-ld >/dev/null 2>&1") == 0;
}

// Returns what the command printed and drops its exit status, so callers judge by the text; they
// add 2>&1 to see error messages as well.
std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(VersionResource, RoundTripThroughPe32AndPe32Plus) {
  velmor_test::temp_dir dir("pe");
  // I386 gives a PE32 image, the other two PE32+, whose longer optional header moves the data
  // directories.
  for (WORD machine : {IMAGE_FILE_MACHINE_I386, IMAGE_FILE_MACHINE_AMD64, IMAGE_FILE_MACHINE_IA64}) {
    auto path = write_image(dir, "lib.dll", build_pe_image(machine, RT_VERSION, build_version_block(sample())));
    auto block = read_block(path);
    EXPECT_EQ(fixed_field(block, 0), VS_FFI_SIGNATURE);
    EXPECT_EQ(fixed_field(block, 2), 0x000A0000u);
    EXPECT_EQ(fixed_field(block, 3), 0x4A610002u);
    EXPECT_EQ(fixed_field(block, 5), 0x00030004u);
    EXPECT_EQ(fixed_field(block, 9), 2u);
    const std::uint8_t* v = nullptr;
    UINT n = 0;
    ASSERT_TRUE(VerQueryValueW(block, L"\\VarFileInfo\\Translation", &v, &n));
    // Two translations of 4 bytes each. Unlike for texts, n counts bytes here.
    ASSERT_EQ(n, 8u);
    // Low byte first: 0x09 | 0x04 << 8 is 0x0409.
    EXPECT_EQ(v[0] | v[1] << 8, 0x0409);
    EXPECT_EQ(v[2] | v[3] << 8, 1200);
    EXPECT_EQ(text_value(block, L"\\StringFileInfo\\040904b0\\CompanyName"), L"Example Co");
    // Every part of the path is matched regardless of case.
    EXPECT_EQ(text_value(block, L"\\stringfileinfo\\040904B0\\productname"), L"Sample \u00e9");
    EXPECT_EQ(text_value(block, L"\\StringFileInfo\\040904b0\\LegalCopyright"), L"<none>");
    // Reads the error left by the failed query just above, so no other call may come between them.
    EXPECT_EQ(GetLastError(), ERROR_RESOURCE_TYPE_NOT_FOUND);
  }
}

// windres reads back what the writer builds, and the reader reads what the
// mingw tools build.
TEST(VersionResource, AgreesWithMingwTools) {
  if (!have_mingw()) GTEST_SKIP() << "mingw-w64 binutils are not installed";
  velmor_test::temp_dir dir("pe");
  auto ours = write_image(dir, "ours.dll", build_pe_image(IMAGE_FILE_MACHINE_AMD64, RT_VERSION, build_version_block(sample())));
  // windres takes the DLL as a COFF input and prints its resources as a script, which is then
  // searched for the sample's values.
  std::string rc = run("x86_64-w64-mingw32-windres -J coff -O rc -i '" + ours + "' 2>&1");
  EXPECT_NE(rc.find("FILEVERSION 10, 0, 19041, 2"), std::string::npos) << rc;
  EXPECT_NE(rc.find("PRODUCTVERSION 1, 2, 3, 4"), std::string::npos) << rc;
  EXPECT_NE(rc.find("VALUE \"CompanyName\", \"Example Co\""), std::string::npos) << rc;
  EXPECT_NE(rc.find("VALUE \"Translation\", 0x409, 1200, 0x407, 1252"), std::string::npos) << rc;

  velmor_test::write_file(dir / "v.rc",
                          "1 VERSIONINFO\nFILEVERSION 6,3,9600,17415\nPRODUCTVERSION 6,3,9600,1\nFILEOS 0x40004\n"
                          "FILETYPE 2\nBEGIN\n BLOCK \"StringFileInfo\"\n BEGIN\n  BLOCK \"040904B0\"\n  BEGIN\n"
                          "   VALUE \"CompanyName\", \"Built Elsewhere\"\n   VALUE \"OriginalFilename\", \"theirs.dll\"\n"
                          "  END\n END\n BLOCK \"VarFileInfo\"\n BEGIN\n  VALUE \"Translation\", 0x409, 1200\n END\nEND\n");
  std::string d = dir.path().string();
  // cat as the preprocessor passes the script through unchanged, so no C compiler is needed. With
  // -e 0 the linker needs no entry function.
  ASSERT_EQ(std::system(("cd '" + d + "' && x86_64-w64-mingw32-windres --preprocessor=cat -i v.rc -o v.o && "
                         "x86_64-w64-mingw32-ld -shared -e 0 -o theirs.dll v.o")
                            .c_str()),
            0);
  auto block = read_block(d + "/theirs.dll");
  EXPECT_EQ(fixed_field(block, 2), 0x00060003u);
  EXPECT_EQ(fixed_field(block, 3), (9600u << 16) | 17415u);
  // The script spells the block 040904B0; this lookup uses lower case.
  EXPECT_EQ(text_value(block, L"\\StringFileInfo\\040904b0\\CompanyName"), L"Built Elsewhere");
  EXPECT_EQ(text_value(block, L"\\StringFileInfo\\040904B0\\OriginalFilename"), L"theirs.dll");
}

TEST(VersionResource, ErrorsOfFilesWithoutOne) {
  velmor_test::temp_dir dir("pe");
  // Long enough for a header, so it must fail by its content; "mz" below has the right first bytes
  // and fails by its length.
  velmor_test::write_file(dir / "text.txt", "just some text, long enough to have a header's worth of bytes in it....");
  velmor_test::write_file(dir / "mz", "MZ");
  auto other = build_pe_image(IMAGE_FILE_MACHINE_AMD64, 3 /* RT_ICON */, {1, 2, 3, 4});
  write_image(dir, "icon.dll", other);
  auto no_rsrc = build_pe_image(IMAGE_FILE_MACHINE_I386, RT_VERSION, build_version_block(sample()));
  // 0x40 is where the PE header starts, 24 covers its signature and file header, 96 the PE32
  // fields before the data directories, and 16 skips the export and import entries: offset 200.
  // PE32+ would need 112 in place of 96, so this holds for the I386 image.
  std::memset(no_rsrc.data() + 0x40 + 24 + 96 + 16, 0, 8);  // clear the resource directory entry
  write_image(dir, "bare.dll", no_rsrc);
  struct {
    std::string name;
    DWORD error;
  } cases[] = {{"missing.dll", ERROR_FILE_NOT_FOUND}, {"text.txt", ERROR_BAD_EXE_FORMAT}, {"mz", ERROR_BAD_EXE_FORMAT},
               {"icon.dll", ERROR_RESOURCE_TYPE_NOT_FOUND}, {"bare.dll", ERROR_RESOURCE_TYPE_NOT_FOUND}};
  for (const auto& c : cases) {
    // Cleared so that the error of the previous case cannot pass for this one.
    SetLastError(0);
    EXPECT_EQ(GetFileVersionInfoSizeW(utf8_to_wide((dir / c.name).string())), 0u) << c.name;
    EXPECT_EQ(GetLastError(), c.error) << c.name;
  }
}

// Damaged images and blocks give errors, never reads outside the data.
TEST(VersionResource, HostileInputIsRefused) {
  velmor_test::temp_dir dir("pe");
  auto good = build_pe_image(IMAGE_FILE_MACHINE_AMD64, RT_VERSION, build_version_block(sample()));
  // Each cut keeps more than the one before, from the bare DOS header up to 620 bytes, and every
  // one must still be refused.
  for (std::size_t cut : {std::size_t{0x40}, std::size_t{0x100}, std::size_t{0x200}, std::size_t{0x230}, std::size_t{0x200 + 88 + 20}}) {
    std::vector<std::uint8_t> truncated(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut));
    auto path = write_image(dir, "cut.dll", truncated);
    EXPECT_EQ(GetFileVersionInfoSizeW(utf8_to_wide(path)), 0u) << cut;
  }
  for (int round = 0; round < 500; ++round) {
    // A fresh copy each round, so damage does not add up.
    auto image = good;
    unsigned char r[8];
    RAND_bytes(r, sizeof r);
    // Two random bytes form a position, wrapped to the image: 0x34 and 0x12 give 4660, which in an
    // image of 1024 bytes is 564.
    for (int i = 0; i < 4; ++i) image[(r[2 * i] | r[2 * i + 1] << 8) % image.size()] ^= static_cast<std::uint8_t>(1 + r[i]);
    auto path = write_image(dir, "fuzz.dll", image);
    std::vector<std::uint8_t> block;
    // A changed byte may well leave the image readable, so success is allowed; the checks are just
    // that results end within the block.
    if (GetFileVersionInfoW(utf8_to_wide(path), 0x10000, block)) {
      const std::uint8_t* v;
      UINT n;
      for (const wchar_t* q : {L"\\", L"\\VarFileInfo\\Translation"}) {
        if (VerQueryValueW(block, q, &v, &n)) {
          // Both queries return binary data, so n is in bytes; the text query below needs 2 * n.
          EXPECT_LE(v + n, block.data() + block.size());
        }
      }
      if (VerQueryValueW(block, L"\\StringFileInfo\\040904b0\\ProductName", &v, &n)) {
        EXPECT_LE(v + 2 * n, block.data() + block.size());
      }
    }
  }
  for (int round = 0; round < 500; ++round) {
    // Skips the image and hands random bytes straight to the query, with sizes from 64 to 127.
    std::vector<std::uint8_t> block(64 + round % 64);
    RAND_bytes(block.data(), static_cast<int>(block.size()));
    const std::uint8_t* v;
    UINT n;
    if (VerQueryValueW(block, L"\\StringFileInfo\\040904b0\\ProductName", &v, &n)) {
      EXPECT_LE(v + 2 * n, block.data() + block.size());
    }
  }
}

}  // namespace
