// The conversion's registry work (the journal filter, service start types,
// identity values, the agent's service, the three key backups, renames,
// Xen filters) on an offline system whose SYSTEM hive holds 600 services
// (about 20 MiB) and whose SOFTWARE hive is about 40 MiB, with the hives
// loaded and written back, against hivexregedit --merge of registry text
// that makes the same changes (key and value deletions included) on copies
// of the same hives. Both results are checked before anything is timed.
// Target: no slower than the merge.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "../../bench_folder.hpp"
#include "common/conversion/identity.hpp"
#include "common/conversion/system_conversion.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/pe/pe_image.hpp"
#include "platform/pe/version_resource.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "platform/registry/hive_template.hpp"
#include "platform/registry/registry_api.hpp"

namespace {

namespace fs = std::filesystem;

constexpr int services = 600, software_keys = 1280;
constexpr std::size_t blob = 32 * 1024;

int sh(const std::string& command) { return std::system(command.c_str()); }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }

std::string hex(std::size_t n, unsigned seed) {
  std::string out;
  out.reserve(n * 3);
  for (std::size_t i = 0; i < n; ++i) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned>((i * 31 + seed) & 0xFF));
    out += (i ? "," : "") + std::string(b);
  }
  return out;
}
std::string utf16_hex(const std::string& text, bool terminate = true) {
  std::string raw;
  for (char c : text) raw += std::string{c, '\0'};
  if (terminate) raw += std::string(2, '\0');
  std::string out;
  for (unsigned char c : raw) {
    char b[4];
    std::snprintf(b, sizeof b, "%02x", c);
    out += (out.empty() ? "" : ",") + std::string(b);
  }
  return out;
}

void merge(const fs::path& hive, const std::string& text, const fs::path& scratch) {
  std::ofstream(scratch) << "Windows Registry Editor Version 5.00\n\n" << text;
  if (sh("hivexregedit --merge " + q(hive) + " " + q(scratch)) != 0) std::abort();
}

std::string service_text(const std::string& under, int i) {
  char name[16];
  std::snprintf(name, sizeof name, "svc%03d", i);
  return "[\\ControlSet001\\" + under + "\\" + name + "]\n\"Start\"=dword:00000003\n\"Type\"=dword:00000001\n" +
         "\"ImagePath\"=hex(2):" + utf16_hex(std::string("system32\\drivers\\") + name + ".sys") + "\n\"Blob\"=hex:" +
         hex(blob, static_cast<unsigned>(i)) + "\n\n";
}

std::string safeboot_text(const std::string& under) {
  std::string t;
  for (const char* group : {"Network", "Minimal"})
    for (int i = 0; i < 20; ++i)
      t += "[\\ControlSet001\\Control\\" + under + "\\" + group + "\\entry" + std::to_string(i) + "]\n@=\"Driver\"\n\n";
  return t;
}

std::string mounted_text(const std::string& key) {
  std::string t = "[\\" + key + "]\n";
  for (int i = 0; i < 10; ++i) t += "\"\\\\DosDevices\\\\" + std::string(1, char('C' + i)) + ":\"=hex:01,02,03,0" + std::to_string(i) + "\n";
  return t + "\n";
}

struct machine {
  fs::path root, windows, system, software, base_system, base_software;
  std::string system_changes, software_changes;
  convert::conversion_options options;
};

machine& setup() {
  static machine m = [] {
    machine m;
    m.root = bench::bench_root("conversion");
    platform::set_machine_root(m.root / "machine");
    ::setenv("VELMOR_MACHINE_ROOT", (m.root / "machine").c_str(), 1);
    fs::create_directories(m.root / "program");
    platform::set_program_folder(m.root / "program");
    m.windows = m.root / "Windows";
    fs::create_directories(m.windows / "System32" / "config");
    fs::create_directories(m.windows / "System32" / "drivers");
    fs::create_directory_symlink("System32", m.windows / "system32");
    platform::version_resource v;
    v.fixed.dwFileVersionMS = 0x00060003;
    auto kernel = platform::build_pe_image(0x8664, platform::RT_VERSION, platform::build_version_block(v));
    std::ofstream(m.windows / "System32" / "NTOSKRNL.EXE", std::ios::binary)
        .write(reinterpret_cast<const char*>(kernel.data()), static_cast<std::streamsize>(kernel.size()));

    // SYSTEM: 600 services of 32 KiB each, the safe-boot groups, mounted devices, the journal filter.
    m.base_system = m.root / "SYSTEM.base";
    platform::hive_template::write(m.base_system);
    std::string text =
        "[\\Select]\n\"Default\"=dword:00000001\n\n[\\ControlSet001]\n\n[\\ControlSet001\\Control]\n\n"
        "[\\ControlSet001\\Control\\ProductOptions]\n\"ProductType\"=\"ServerNT\"\n\n"
        "[\\ControlSet001\\Control\\ComputerName]\n\n[\\ControlSet001\\Control\\ComputerName\\ComputerName]\n"
        "\"ComputerName\"=\"BENCH\"\n\n[\\ControlSet001\\Control\\SafeBoot]\n\n"
        "[\\ControlSet001\\Control\\SafeBoot\\Network]\n\n[\\ControlSet001\\Control\\SafeBoot\\Minimal]\n\n" +
        safeboot_text("SafeBoot") + "[\\ControlSet001\\Control\\Class]\n\n"
        "[\\ControlSet001\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}]\n\"UpperFilters\"=hex(7):" +
        utf16_hex("zkjr") + ",00,00\n\n[\\ControlSet001\\Services]\n\n"
        "[\\ControlSet001\\Services\\zkjr]\n\"Start\"=dword:00000000\n\n" + mounted_text("MountedDevices");
    for (int i = 0; i < services; ++i) text += service_text("Services", i);
    merge(m.base_system, text, m.root / "system.reg");

    // SOFTWARE: 40 MiB of keys, the version, the identity values to change.
    m.base_software = m.root / "SOFTWARE.base";
    platform::hive_template::write(m.base_software);
    std::string soft =
        "[\\Microsoft]\n\n[\\Microsoft\\Windows NT]\n\n[\\Microsoft\\Windows NT\\CurrentVersion]\n"
        "\"CurrentVersion\"=\"6.3\"\n\"SystemRoot\"=\"C:\\\\Windows\"\n\n[\\Microsoft\\Cryptography]\n"
        "\"MachineGuid\"=\"3f0e5c1e-8d2b-4c61-9a7a-0d6b3e2f4a11\"\n\n[\\Microsoft\\Windows]\n\n"
        "[\\Microsoft\\Windows\\CurrentVersion]\n\n[\\Microsoft\\Windows\\CurrentVersion\\Reliability]\n"
        "\"LastAliveStamp\"=hex:01,02\n\n[\\Orvane]\n\"Client\"=\"old\"\n\"DigitalId\"=\"d\"\n\"Machine\"=\"m\"\n"
        "\"MgmtAddr\"=\"x\"\n\n[\\Filler]\n\n";
    for (int i = 0; i < software_keys; ++i)
      soft += "[\\Filler\\k" + std::to_string(i) + "]\n\"Data\"=hex:" + hex(blob, static_cast<unsigned>(i)) + "\n\n";
    merge(m.base_software, soft, m.root / "software.reg");

    // The settings and the registry text making the same changes.
    m.options.kind = convert::conversion_kind::openstack;
    m.options.callbacks = {"a", "b"};
    m.options.new_client_id = "7f3c2a10-5b6d-4e8f-9a0b-1c2d3e4f5a6b";
    for (int i = 0; i < 50; ++i) m.options.service_start[L"svc" + std::to_wstring(100 + i)] = 4;
    const std::string agent = "[\\ControlSet001\\Services\\VelmorAgent]\n\"DisplayName\"=\"VelmorAgent\"\n"
                              "\"ObjectName\"=\"LocalSystem\"\n\"ErrorControl\"=dword:00000001\n"
                              "\"Start\"=dword:00000002\n\"Type\"=dword:00000010\n\"ImagePath\"=hex(2):" +
                              utf16_hex("%SystemRoot%\\agent\\agent.exe") + "\n\n";
    std::string c = "[-\\ControlSet001\\Services\\zkjr]\n\n"
                    "[\\ControlSet001\\Control\\Class\\{71a27cdd-812a-11d0-bec7-08002be2092f}]\n\"UpperFilters\"=-\n\n";
    for (int i = 0; i < 50; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "svc%03d", 100 + i);
      c += std::string("[\\ControlSet001\\Services\\") + name + "]\n\"Start\"=dword:00000004\n\n";
    }
    c += agent + "[\\ControlSet001\\Control\\SafeBoot\\Network\\VelmorAgent]\n@=\"Service\"\n\n";
    c += "[\\ControlSet001\\Control\\SafeBoot_]\n\n[\\ControlSet001\\Control\\SafeBoot_\\Network]\n\n"
         "[\\ControlSet001\\Control\\SafeBoot_\\Minimal]\n\n" + safeboot_text("SafeBoot_") +
         "[\\ControlSet001\\Control\\SafeBoot_\\Network\\VelmorAgent]\n@=\"Service\"\n\n";
    c += "[\\ControlSet001\\Services_]\n\n";
    std::string agent_copy = agent;
    agent_copy.replace(agent_copy.find("Services"), 8, "Services_");
    c += agent_copy;
    for (int i = 0; i < services; ++i) {
      std::string s = service_text("Services_", i);
      if (i >= 100 && i < 150) s.replace(s.find("dword:00000003"), 14, "dword:00000004");
      c += s;
    }
    c += mounted_text("MountedDevices_");
    m.system_changes = c;
    const std::string value = convert::encode_new_client(m.options.new_client_id, "3f0e5c1e-8d2b-4c61-9a7a-0d6b3e2f4a11");
    m.software_changes =
        "[\\Microsoft\\Windows\\CurrentVersion\\Reliability]\n\"LastAliveStamp\"=-\n\n[\\Orvane]\n"
        "\"ForceNormalBoot\"=dword:00000000\n\"Machine\"=-\n\"Client\"=-\n\"DigitalId\"=-\n\"NewClient\"=\"" +
        value + "\"\n\"MgmtAddr\"=-\n\"CallBacks\"=hex(7):" + utf16_hex("a") + "," + utf16_hex("b") +
        ",00,00\n\"CallBackTimeOut\"=dword:0000001e\n\n";
    platform::hive_template::write(m.windows / "System32" / "config" / "SECURITY");
    m.system = m.windows / "System32" / "config" / "SYSTEM";
    m.software = m.windows / "System32" / "config" / "SOFTWARE";
    return m;
  }();
  return m;
}

void fresh_hives(machine& m) {
  fs::copy_file(m.base_system, m.system, fs::copy_options::overwrite_existing);
  fs::copy_file(m.base_software, m.software, fs::copy_options::overwrite_existing);
}

std::string get(const fs::path& hive, const std::string& key, const std::string& value) {
  std::string cmd = "hivexget " + q(hive) + " '" + key + "' '" + value + "' 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  char b[256];
  while (p && std::fgets(b, sizeof b, p)) out += b;
  if (p) ::pclose(p);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// The same facts after either way: backups, deletions, the new values.
void check(machine& m, const char* what) {
  const bool ok = get(m.system, "\\ControlSet001\\Services_\\svc599", "Start") == "3" &&
                  get(m.system, "\\ControlSet001\\Services_\\svc120", "Start") == "4" &&
                  get(m.system, "\\ControlSet001\\Services\\VelmorAgent", "Start") == "2" &&
                  get(m.system, "\\ControlSet001\\Control\\SafeBoot_\\Minimal\\entry19", "") == "Driver" &&
                  get(m.system, "\\ControlSet001\\Services\\zkjr", "Start").empty() &&
                  get(m.software, "\\Orvane", "Machine").empty() && get(m.software, "\\Orvane", "Client").empty() &&
                  get(m.software, "\\Orvane", "CallBackTimeOut") == "30" &&
                  get(m.software, "\\Microsoft\\Windows\\CurrentVersion\\Reliability", "LastAliveStamp").empty();
  if (!ok) {
    std::fprintf(stderr, "%s: the hives do not hold the changes\n", what);
    std::abort();
  }
}

void conversion_registry_steps(benchmark::State& state) {
  auto& m = setup();
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_hives(m);
    state.ResumeTiming();
    try {
      auto facts = convert::get_offline_os_info(m.windows.wstring());
      if (!convert::registry_steps(facts, m.options, false, false)) std::abort();
    } catch (const boost::exception& e) {  // the hives written back and unloaded at the end of the block
      std::fprintf(stderr, "%s\n", platform::wide_to_utf8(tessel::get_diagnostic_message(&e)).c_str());
      std::abort();
    }
    state.PauseTiming();
    if (!checked) check(m, "conversion");
    checked = true;
    platform::registry_store::close_all();
    state.ResumeTiming();
  }
}

void hivexregedit_merge(benchmark::State& state) {
  auto& m = setup();
  std::ofstream(m.root / "system.changes.reg") << "Windows Registry Editor Version 5.00\n\n" << m.system_changes;
  std::ofstream(m.root / "software.changes.reg") << "Windows Registry Editor Version 5.00\n\n" << m.software_changes;
  bool checked = false;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_hives(m);
    state.ResumeTiming();
    if (sh("hivexregedit --merge " + q(m.system) + " " + q(m.root / "system.changes.reg")) != 0 ||
        sh("hivexregedit --merge " + q(m.software) + " " + q(m.root / "software.changes.reg")) != 0)
      std::abort();
    state.PauseTiming();
    if (!checked) check(m, "merge");
    checked = true;
    state.ResumeTiming();
  }
}

BENCHMARK(conversion_registry_steps)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(hivexregedit_merge)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
