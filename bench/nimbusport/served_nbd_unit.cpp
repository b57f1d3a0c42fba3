// Serves one network-block-device export as a unit of the virtual adapter,
// as a recovery onto exported volumes does, until it is asked to end
// (SIGTERM or SIGINT):
//   served_nbd_unit <nbd://127.0.0.1:port/name> <unit name> <size in MiB>
// The machine root (VELMOR_MACHINE_ROOT) must have the adapter host
// running; the adapter's device node is added to its device tree here.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <unistd.h>

#include "common/disk/nbd_rw.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/utf.hpp"
#include "server/recovery/device_mount.hpp"

namespace {
volatile std::sig_atomic_t ending = 0;
void on_signal(int) { ending = 1; }
}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <nbd uri> <unit name> <size in MiB>\n", argv[0]);
    return 2;
  }
  namespace pd = platform::devices;
  const std::wstring adapter = L"\\\\?\\root#scsiadapter#0000#{2accfe60-c130-11d2-b082-00a0c91efb8b}";
  pd::device_node node;
  node.instance_id = L"ROOT\\SCSIADAPTER\\0000";
  node.storage_port_interface = adapter;
  node.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"},
                     {pd::SPDRP_CLASSGUID, 1, L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
                     {pd::SPDRP_SERVICE, 1, L"nimbusport"}};
  if (!pd::save_device_tree({node})) return 1;
  auto rw = disk::nbd_rw::open(argv[1], true);
  if (!rw) return 1;
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  server::device_mount_repository repository;
  repository.adapter_path = adapter;
  auto task = std::make_shared<server::device_mount_task>(rw, static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10)),
                                                          platform::utf8_to_wide(argv[2]), &repository);
  task->stop.connect([&repository] { return repository.quit.load(); });
  repository.start(task);
  while (!ending && !repository.quit) ::usleep(50000);
  repository.stop_all();
  return rw->flush() ? 0 : 1;
}
