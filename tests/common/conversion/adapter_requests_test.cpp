// The requests that present an EFI system partition through the virtual
// adapter: the overlay over a GPT replica's head (the virtual disk's bytes
// read back by sfdisk as an MBR whose first entry is the ESP), the size
// rounding and the 2 TiB bound, the refusal of a partition inside the head,
// and the request layouts with their UTF-16LE names.
#include <gtest/gtest.h>

#include <cstring>

#include "common/conversion/adapter_requests.hpp"
#include "disk_images.hpp"
#include "test_support.hpp"

using namespace conversion;

namespace {

TEST(adapter_requests, the_overlay_makes_the_esp_the_first_mbr_entry) {
  velmor_test::temp_dir dir{"adapter"};
  const auto image = dir / "gpt.img";
  velmor_test::make_gpt_image(image, 64 << 20, "-n1:2048:+32M -t1:EF00 -n2:0:+16M -t2:0700");
  const std::string disk = velmor_test::read_file(image);
  auto overlay = make_adapter_overlay(disk.substr(0, 17408), 2048 * 512);
  ASSERT_TRUE(overlay);
  ASSERT_EQ(overlay->size(), 1u << 20);
  EXPECT_EQ(overlay->substr(0, 17408), disk.substr(0, 17408));
  EXPECT_EQ(overlay->substr(17408), std::string((1 << 20) - 17408, '\0'));
  const unsigned char signature[16] = {0xA1, 0xB2, 0xC3, 0xD4, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9};
  rewrite_protective_mbr(*overlay, 2048 * 512, 32 << 20, signature);
  // The virtual disk: the physical bytes with the overlay in front.
  const auto virtual_image = dir / "virtual.img";
  velmor_test::write_file(virtual_image, *overlay + disk.substr(overlay->size()));
  std::string out;
  ASSERT_EQ(velmor_test::sh("sfdisk -d " + velmor_test::quoted(virtual_image), &out), 0) << out;
  EXPECT_NE(out.find("label: dos"), std::string::npos) << out;
  EXPECT_NE(out.find("label-id: 0xd4c3b2a1"), std::string::npos) << out;
  EXPECT_NE(out.find("start=        2048, size=       65536, type=b"), std::string::npos) << out;
  EXPECT_EQ(overlay->substr(512, 8), std::string(8, '\0'));
  // The rest of the GPT head stays as it was.
  EXPECT_EQ(overlay->substr(520, 17408 - 520), disk.substr(520, 17408 - 520));

  // An ESP just below 1 MiB: an overlay of its offset; inside the head: none.
  EXPECT_EQ(make_adapter_overlay(disk.substr(0, 17408), 0x100000 - 512)->size(), 0x100000u - 512);
  EXPECT_EQ(make_adapter_overlay(disk.substr(0, 17408), 17408)->size(), 17408u);
  EXPECT_FALSE(make_adapter_overlay(disk.substr(0, 17408), 17408 - 512));
  EXPECT_FALSE(make_adapter_overlay(disk.substr(0, 17408), 0));
  // Not a protective MBR: left alone.
  std::string plain(1 << 20, '\x5A');
  const std::string before = plain;
  rewrite_protective_mbr(plain, 2048 * 512, 1 << 20, signature);
  EXPECT_EQ(plain, before);
}

TEST(adapter_requests, sizes_and_layouts) {
  struct row {
    std::uint64_t end;
    std::optional<std::uint32_t> mib;
  };
  const row rows[] = {{1ull << 30, 1024},          {(1ull << 30) + 1, 2048},      {1, 1024},
                      {1ull << 41, 2u << 20},      {(1ull << 41) + 1, std::nullopt}, {0, std::nullopt}};
  for (const auto& r : rows) EXPECT_EQ(adapter_disk_mib(r.end), r.mib) << r.end;

  const std::wstring name = L"0f8fad5b-d9cb-469f-a165-70867728950e";
  const std::string overlay(17408, '\x07');
  const std::string a = make_attach_request(name, 1024, 3, overlay);
  ASSERT_EQ(a.size(), overlay.size() + 100);
  EXPECT_EQ(a.substr(0, 4), std::string("\x1C\xB0\xDA\xFC", 4));
  std::string utf16;
  for (wchar_t c : name) utf16 += std::string{static_cast<char>(c), '\0'};
  EXPECT_EQ(a.substr(4, 80), utf16 + std::string(80 - utf16.size(), '\0'));
  EXPECT_EQ(a.substr(84, 12), std::string("\x00\x04\x00\x00\x03\x00\x00\x00\x00\x44\x00\x00", 12));
  EXPECT_EQ(a.substr(96, overlay.size()), overlay);
  EXPECT_EQ(a.substr(96 + overlay.size()), std::string(4, '\0'));

  const std::string d = make_detach_request(L"QZBootDisk", true);
  ASSERT_EQ(d.size(), 88u);
  EXPECT_EQ(d.substr(0, 4), std::string("\x20\xB0\xDA\xFC", 4));
  EXPECT_EQ(d.substr(4, 22), std::string("Q\0Z\0B\0o\0o\0t\0D\0i\0s\0k\0\0\0", 22));
  EXPECT_EQ(d[84], 1);
  EXPECT_EQ(make_detach_request(L"QZBootDisk", false)[84], 0);
  // A name longer than the field keeps its NUL: 39 units at most.
  const std::string field = adapter_disk_name_field(std::wstring(60, L'x'));
  EXPECT_EQ(field.substr(76, 4), std::string("x\0\0\0", 4));
}

}  // namespace
