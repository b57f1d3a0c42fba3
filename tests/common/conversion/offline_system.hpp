// An offline Windows for the conversion tests, as a native folder: a kernel
// made by the PE writer with a version resource, and the hives of
// System32\config made from registry text by hivexregedit. The same texts
// serve the replicas on disks of the disk table.
#pragma once
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "hive_files.hpp"
#include "platform/pe/pe_image.hpp"
#include "platform/pe/version_resource.hpp"
#include "test_support.hpp"

namespace conversion_test {

namespace fs = std::filesystem;

// A kernel for the machine value with a version resource (file version
// major.minor).
inline std::string kernel_image(platform::WORD machine, platform::WORD major = 6, platform::WORD minor = 3) {
  platform::version_resource v;
  v.fixed.dwFileVersionMS = (static_cast<platform::DWORD>(major) << 16) | minor;
  v.translations = {{0x0409, 0x04B0}};
  v.tables = {{L"040904b0", {{L"ProductName", L"Windows"}, {L"OriginalFilename", L"ntoskrnl.exe"}}}};
  auto image = platform::build_pe_image(machine, platform::RT_VERSION, platform::build_version_block(v));
  return std::string(image.begin(), image.end());
}

// hex(N) data of a registry text line: bytes as two hex digits, comma-separated.
inline std::string hex_bytes(const std::string& bytes) {
  std::string out;
  for (unsigned char c : bytes) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", c);
    out += (out.empty() ? "" : ",") + std::string(b);
  }
  return out;
}
inline std::string utf16(const std::string& ascii) {
  std::string out;
  for (char c : ascii) out += std::string{c, '\0'};
  return out;
}
// A REG_MULTI_SZ value's data in registry text.
inline std::string multi_sz(const std::vector<std::string>& items) {
  std::string raw;
  for (const auto& i : items) raw += utf16(i) + std::string(2, '\0');
  raw += std::string(2, '\0');
  return "hex(7):" + hex_bytes(raw);
}

struct system_texts {
  std::string system, software, security = "[\\Policy]\n\n";
};

// A 2012 R2 x64 server.
inline system_texts server_2012r2() {
  system_texts t;
  t.system =
      "[\\Select]\n\"Default\"=dword:00000001\n\"Current\"=dword:00000001\n\n"
      "[\\ControlSet001\\Control\\ProductOptions]\n\"ProductType\"=\"ServerNT\"\n\"ProductSuite\"=" +
      multi_sz({"Terminal Server", "SINGLEUSERTS"}) +
      "\n\n[\\ControlSet001\\Control\\ComputerName\\ComputerName]\n\"ComputerName\"=\"SRV12\"\n\n"
      "[\\ControlSet001\\Control\\Session Manager]\n\n"
      "[\\ControlSet001\\Control\\SafeBoot\\Network\\Tcpip]\n@=\"Service\"\n\n"
      "[\\ControlSet001\\Control\\SafeBoot\\Minimal\\disk]\n@=\"Driver\"\n\n"
      "[\\ControlSet001\\Services\\Tcpip\\Parameters]\n\"Domain\"=\"example.test\"\n\n"
      "[\\ControlSet001\\Services\\viostor]\n\"Start\"=dword:00000003\n\n"
      "[\\ControlSet001\\Control\\TimeZoneInformation]\n\"TimeZoneKeyName\"=\"UTC\"\n\n"
      "[\\MountedDevices]\n\"\\\\DosDevices\\\\C:\"=hex:01,02,03,04\n\n";
  t.software =
      "[\\Microsoft\\Windows NT\\CurrentVersion]\n\"CurrentVersion\"=\"6.3\"\n\"ProductName\"=\"Windows Server 2012 "
      "R2\"\n\"SystemRoot\"=\"C:\\\\Windows\"\n\"RegisteredOwner\"=\"ops\"\n\n"
      "[\\Microsoft\\Cryptography]\n\"MachineGuid\"=\"3f0e5c1e-8d2b-4c61-9a7a-0d6b3e2f4a11\"\n\n";
  return t;
}

// The text with a key line for every parent of a key that has none
// before it (the hive tool creates no missing parents).
inline std::string with_parents(const std::string& text) {
  std::string out;
  std::set<std::string> seen;
  std::size_t at = 0;
  while (at < text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    if (line.size() > 2 && line[0] == '[' && line.back() == ']' && line[1] != '-') {
      std::string key = line.substr(1, line.size() - 2);
      for (auto cut = key.find('\\', 1); cut != std::string::npos; cut = key.find('\\', cut + 1)) {
        std::string parent = key.substr(0, cut);
        if (seen.insert(parent).second) out += "[" + parent + "]\n\n";
      }
      seen.insert(key);
    }
    out += line + "\n";
    at = end + 1;
  }
  return out;
}

// The offline Windows folder: root/Windows with its kernel and hives.
// System32 is also reachable as system32 (names on Windows volumes match
// without regard to case).
inline fs::path make_offline_windows(const fs::path& root, const system_texts& t, const std::string& kernel) {
  fs::path windows = root / "Windows";
  fs::create_directories(windows / "System32" / "config");
  fs::create_directories(windows / "System32" / "drivers");
  std::error_code ec;
  fs::create_directory_symlink("System32", windows / "system32", ec);
  std::ofstream(windows / "System32" / "NTOSKRNL.EXE", std::ios::binary) << kernel;
  velmor_test::make_hive(windows / "System32" / "config" / "SYSTEM", with_parents(t.system));
  velmor_test::make_hive(windows / "System32" / "config" / "SOFTWARE", with_parents(t.software));
  velmor_test::make_hive(windows / "System32" / "config" / "SECURITY", with_parents(t.security));
  return windows;
}

// A text driver package in the folder: the INF (named inf_name) installs
// the service from service.sys (a dummy file beside it) for the hardware
// id; decorated for the architecture ("amd64" or "x86").
inline void write_driver_package(const fs::path& folder, const std::string& inf_name, const std::string& service,
                                 const std::string& hardware_id, const std::string& arch = "amd64",
                                 const std::string& class_name = "SCSIAdapter",
                                 const std::string& class_guid = "{4D36E97B-E325-11CE-BFC1-08002BE10318}") {
  fs::create_directories(folder);
  std::ofstream(folder / inf_name)
      << "[Version]\nSignature = \"$Windows NT$\"\nClass = " << class_name << "\nClassGuid = " << class_guid
      << "\nProvider = %Vendor%\nDriverVer = 06/21/2016,62.73.104.11\n\n"
      << "[DestinationDirs]\nDefaultDestDir = 12\n\n"
      << "[SourceDisksNames." << arch << "]\n1 = %Disk%,,,\n\n[SourceDisksFiles." << arch << "]\n" << service
      << ".sys = 1,,\n\n[Manufacturer]\n%Vendor% = Vendor,NT" << arch << "\n\n[Vendor.NT" << arch << "]\n"
      << "%Desc% = inst, " << hardware_id << "\n\n[inst]\nCopyFiles = files\n\n[files]\n" << service
      << ".sys,,,2\n\n[inst.Services]\nAddService = " << service << ", 0x00000002, svc\n\n[svc]\n"
      << "DisplayName = %Desc%\nServiceType = 1\nStartType = 0\nErrorControl = 1\nServiceBinary = %12%\\" << service
      << ".sys\nLoadOrderGroup = SCSI miniport\n\n[Strings]\nVendor = \"Test Vendor\"\nDisk = \"Disk\"\n"
      << "Desc = \"" << service << " controller\"\n";
  std::ofstream(folder / (service + ".sys"), std::ios::binary) << "MZ driver " << service;
}

// The drivers folder of the platforms: virtio-win\<driver>\<version>\<arch>
// (viostor with VIOSTOR.INF, vioscsi with vioscsi.INF, the others with a
// package of their own name), qemupciserial flat, and the Xen, AWS, HyperV
// and VMWare folders.
inline void write_driver_tree(const fs::path& root) {
  const fs::path virtio = root / "virtio-win";
  struct driver {
    const char *folder, *inf, *service, *id;
  };
  const driver drivers[] = {
      {"viostor", "VIOSTOR.INF", "viostor", "PCI\\VEN_1AF4&DEV_1001&SUBSYS_00021AF4&REV_00"},
      {"vioscsi", "vioscsi.INF", "vioscsi", "PCI\\VEN_1AF4&DEV_1004&SUBSYS_00081AF4&REV_00"},
      {"NetKVM", "netkvm.inf", "netkvm", "PCI\\VEN_1AF4&DEV_1000&SUBSYS_00011AF4&REV_00"},
      {"Balloon", "balloon.inf", "balloon", "PCI\\VEN_1AF4&DEV_1002&SUBSYS_00051AF4&REV_00"},
      {"vioserial", "vioser.inf", "vioser", "PCI\\VEN_1AF4&DEV_1003&SUBSYS_00031AF4&REV_00"},
      {"viorng", "viorng.inf", "viorng", "PCI\\VEN_1AF4&DEV_1005&SUBSYS_00041AF4&REV_00"},
      {"vioinput", "vioinput.inf", "vioinput", "PCI\\VEN_1AF4&DEV_1052&SUBSYS_11001AF4&REV_01"},
  };
  for (const auto& d : drivers)
    for (const char* version : {"w10", "2k12r2", "2k3", "xp"})
      for (const char* arch : {"AMD64", "X86"})
        write_driver_package(virtio / d.folder / version / arch, d.inf, d.service, d.id,
                             std::string(arch) == "AMD64" ? "amd64" : "x86");
  write_driver_package(virtio / "qemupciserial", "qemupciserial.inf", "qemuser", "PCI\\VEN_1B36&DEV_0002", "amd64");
  for (const char* f : {"Xen/x64", "Xen/x86", "Xen/batch", "AWS/x64", "AWS/x86", "AWS/batch", "AWS/aws_pv_drivers",
                        "VMWare/amd64", "VMWare/x86"}) {
    fs::create_directories(root / f);
    std::string name = f;
    for (auto& c : name) c = c == '/' ? '_' : c;
    std::ofstream(root / f / (name + ".txt")) << f;
  }
  write_driver_package(root / "HyperV" / "support" / "amd64", "hvstor.inf", "hvstor", "VMBUS\\STORVSC", "amd64");
  write_driver_package(root / "HyperV" / "support" / "x86", "hvstor.inf", "hvstor", "VMBUS\\STORVSC", "x86");
}

// The agent folders beside a program: x64, x86, w2k3_x64, w2k3_x86, each
// with a dummy agent.exe naming its folder.
inline void write_agent_folders(const fs::path& folder) {
  for (const char* arch : {"x64", "x86", "w2k3_x64", "w2k3_x86"}) {
    fs::create_directories(folder / arch);
    std::ofstream(folder / arch / "agent.exe") << "MZ agent " << arch;
  }
}

// A file's bytes ("" when missing).
inline std::string file_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace conversion_test
