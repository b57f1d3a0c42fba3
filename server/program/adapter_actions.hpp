// The server's actions for the virtual storage adapter on this machine:
// installing and removing its driver, and, in Windows PE, presenting the
// system disk a second time as the recovery boot disk "QZBootDisk" whose
// first bytes come from the stored header, and taking it away again. Each
// writes its outcome to out; all of them exit with 0.
#pragma once
#include <ostream>

namespace server {

// --add: prints whether the adapter is ready.
int add_adapter_driver(std::ostream& out);
// --remove: uninstalls every copy of the driver package in the driver store
// and removes every root adapter device. Prints nothing.
int remove_adapter_driver();

struct boot_disk_request {
  bool attach = false, detach = false, flush = false;
};
// --attach, --detach, --flush (attach first; detach without write-back
// before flush). Outside Windows PE nothing happens.
int boot_disk_action(const boot_disk_request& request, std::ostream& out);

}  // namespace server
