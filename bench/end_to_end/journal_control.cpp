// The changed-block journal driver of a machine root, for the end-to-end
// bench (run_bench.py), as the driver's installation and the driver itself
// would act on that machine:
//   journal_control on <machine root>      installs the driver, turns on the
//                                          journal of the one volume
//   journal_control record <machine root>  journals what changed since
//   journal_control off <machine root>     removes the driver
// Exit code 0 on success.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "client/program/journal_service.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/partition_table.hpp"
#include "platform/journal_driver/journal_driver.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace {

namespace jd = platform::journal_driver;

// The one volume's GUID (lower case, no braces), or empty; `length` its
// bytes.
std::string volume_guid(std::uint64_t& length) {
  auto volumes = platform::disks::list_volumes();
  if (volumes.size() != 1) {
    std::fprintf(stderr, "the machine has %zu volumes, not one\n", volumes.size());
    return {};
  }
  length = volumes[0].length;
  const std::wstring& name = volumes[0].name;
  auto open = name.find(L'{'), close = name.find(L'}');
  if (open == std::wstring::npos || close == std::wstring::npos) return {};
  return platform::wide_to_utf8(name.substr(open + 1, close - open - 1));
}

int turn_on(const std::string& guid, std::uint64_t volume_bytes) {
  client_test::add_driver_service();
  client_test::set_boot_options(L" NOEXECUTE=OPTIN");
  jd::install();
  jd::volume_entry entry{};
  const platform::GUID g = platform::disks::parse_guid(guid);
  std::memcpy(entry.guid, &g, 16);
  // The driver's own size (0), or a 64th of a volume under 1 GiB, which the
  // bench fills too full to spare it.
  entry.megabytes = volume_bytes < (1ull << 30)
                        ? static_cast<std::uint32_t>(std::max<std::uint64_t>(1, (volume_bytes / 64) >> 20))
                        : 0;
  std::uint8_t in[4 + sizeof entry] = {};
  const std::uint32_t one = 1;
  std::memcpy(in, &one, 4);
  std::memcpy(in + 4, &entry, sizeof entry);
  std::uint8_t out[8 + sizeof(jd::volume_result)] = {};
  platform::DWORD returned = 0;
  const platform::DWORD error = jd::control(jd::generation(), jd::IOCTL_ZKJR_ENABLE, in, sizeof in, out, sizeof out,
                                            &returned);
  if (error) {
    std::fprintf(stderr, "ENABLE failed: %u\n", static_cast<unsigned>(error));
    return 1;
  }
  jd::volume_result result{};
  std::memcpy(&result, out + 8, sizeof result);
  if (result.status != 0) {
    std::fprintf(stderr, "the driver made no journal on the volume (status %d): it needs %u MiB free there\n",
                 static_cast<int>(result.status),
                 entry.megabytes ? entry.megabytes : static_cast<unsigned>(jd::default_journal_bytes >> 20));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s on|record|off <machine root>\n", argv[0]);
    return 2;
  }
  const std::string what = argv[1];
  platform::set_machine_root(argv[2]);
  if (what == "off") {
    jd::uninstall();
    return 0;
  }
  std::uint64_t volume_bytes = 0;
  const std::string guid = volume_guid(volume_bytes);
  if (guid.empty()) return 1;
  if (what == "on") return turn_on(guid, volume_bytes);
  if (what == "record") return jd::record(guid) ? 0 : 1;
  std::fprintf(stderr, "unknown command %s\n", what.c_str());
  return 2;
}
