// What a conversion leaves on a raw disk image, read with the real tools,
// for comparing two runs of the built server.
#pragma once
#include <filesystem>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bootable_replica.hpp"
#include "test_support.hpp"

namespace velmor_test {

// What a conversion leaves on a raw disk image, for comparing two runs:
// the table, the first sector, every value of the Windows partition's
// SYSTEM and SOFTWARE hives and of the store on the active partition, and
// the names under \Windows\agent. Two unkilled runs leave the same, but
// for the MBR's disk signature, which each run draws anew: it stands as
// "<signature>" wherever it is written.
inline std::string conversion_result(const std::filesystem::path& raw, const velmor_test::gpt_replica& r, const std::filesystem::path& scratch) {
  std::string out, text;
  std::string first;
  sh("dd if=" + quoted(raw) + " bs=512 count=1 status=none | od -An -tx1 -v | tr -s ' \\n' ' '", &first);
  std::istringstream bytes(first);
  std::vector<std::string> hex{std::istream_iterator<std::string>(bytes), std::istream_iterator<std::string>()};
  std::vector<std::string> forms;
  if (hex.size() == 512) {
    forms = {"0x" + hex[443] + hex[442] + hex[441] + hex[440], hex[440] + " " + hex[441] + " " + hex[442] + " " + hex[443],
             hex[440] + "," + hex[441] + "," + hex[442] + "," + hex[443]};
    const std::size_t digit = forms[0].find_first_not_of('0', 2);
    if (digit != 2 && digit != std::string::npos) forms.push_back("0x" + forms[0].substr(digit));
  }
  auto plain = [&](std::string t) {
    for (const auto& f : forms)
      for (std::size_t at = t.find(f); at != std::string::npos; at = t.find(f, at)) t.replace(at, f.size(), "<signature>");
    return t;
  };
  sh("sfdisk -J " + quoted(raw), &text);
  out += text;
  out += first + "\n";
  const std::filesystem::path ntfs = scratch / "result.ntfs";
  std::filesystem::remove(ntfs);
  velmor_test::extract_range(raw, r.ntfs_offset, r.ntfs_length, ntfs);
  for (const char* hive : {"SYSTEM", "SOFTWARE"}) {
    sh("ntfscat " + quoted(ntfs) + " /Windows/System32/config/" + hive + " > " + quoted(scratch / "result.hive") +
           " && hivexregedit --export " + quoted(scratch / "result.hive") + " '\\'",
       &text);
    out += hive + std::string(":\n") + text;
  }
  sh("ntfsls -R -p /Windows/agent " + quoted(ntfs), &text);
  out += "agent:\n" + text;
  std::filesystem::remove(scratch / "result.hive");
  sh("export MTOOLS_SKIP_CHECK=1; mcopy -n -i " + velmor_test::quoted(raw.string() + "@@" + std::to_string(r.esp_offset)) +
         " ::/Boot/BCD " + quoted(scratch / "result.hive") + " && hivexregedit --export " + quoted(scratch / "result.hive") +
         " '\\'",
     &text);
  out += "store:\n" + text;
  std::filesystem::remove(ntfs);
  return plain(out);
}

// And what a killed run could tear or leave behind beside it: every hive
// of the system's config folder, every name on the Windows partition, the
// firmware's store on the EFI system partition, and what ntfsfix finds
// (nothing, on a sound volume).
inline std::string whole_disk_result(const std::filesystem::path& raw, const velmor_test::gpt_replica& r,
                                     const std::filesystem::path& scratch) {
  std::string out = conversion_result(raw, r, scratch), text;
  const std::filesystem::path ntfs = scratch / "whole.ntfs", hive = scratch / "whole.hive";
  std::filesystem::remove(ntfs);
  velmor_test::extract_range(raw, r.ntfs_offset, r.ntfs_length, ntfs);
  sh("ntfsls " + quoted(ntfs) + " -p /Windows/System32/config", &text);
  std::istringstream names(text);
  for (std::string name; std::getline(names, name);) {
    if (name.empty() || name == "SYSTEM" || name == "SOFTWARE") continue;
    sh("ntfscat " + quoted(ntfs) + " " + velmor_test::quoted(std::filesystem::path("/Windows/System32/config/" + name)) + " > " + quoted(hive) +
           " && hivexregedit --export " + quoted(hive) + " '\\'",
       &text);
    out += "config " + name + ":\n" + text;
  }
  sh("ntfsls -R -p / " + quoted(ntfs), &text);
  out += "names:\n" + text;
  const int fixed = sh("ntfsfix -n " + quoted(ntfs), &text);
  out += "ntfsfix: " + std::to_string(fixed) +
         (text.find("does not match") != std::string::npos || text.find("processed successfully") == std::string::npos
              ? "\n" + text
              : "\n");
  std::filesystem::remove(hive);
  sh("export MTOOLS_SKIP_CHECK=1; mcopy -n -i " + velmor_test::quoted(raw.string() + "@@" + std::to_string(r.esp_offset)) +
         " ::/EFI/Microsoft/Boot/BCD " + quoted(hive) + " && hivexregedit --export " + quoted(hive) + " '\\'",
     &text);
  out += "firmware store:\n" + text;
  std::filesystem::remove(hive);
  std::filesystem::remove(ntfs);
  return out;
}

}  // namespace velmor_test
