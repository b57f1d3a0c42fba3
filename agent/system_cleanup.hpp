// Clean-up steps of the safe-mode set: the changed-block journals disabled,
// the replication client's jobs folder removed, safe boot removed from the
// boot configuration, and the client identity the conversion left set.
#pragma once
#include <string>
#include <vector>

#include "tessel/common/guid.hpp"
#include "tessel/windows/environment.hpp"

namespace agent {

// IOCTL_ZKJR_DISABLE's buffers for the volumes: in 24 + 20n bytes (u32 n,
// then n x {GUID, u32 0}, then 20 zero bytes), out 48 + 40n zero bytes.
struct journal_disable_buffers {
  std::string in;
  std::string out;
};
journal_disable_buffers make_journal_disable_buffers(const std::vector<tessel::guid_>& volumes);

void disable_volume_journals();
void remove_client_jobs_folder();
// True when the safe-mode setting was removed. boot.ini systems: three
// attempts 10 s apart, where a boot.ini not found or an edit that fails
// counts as a failed attempt; after the third the machine is restarted.
bool remove_safe_boot(const tessel::windows::operating_system& system);
// NewClient decoded into Client and DigitalId; an identity that does not
// decode to 36 characters leaves the old values and is logged. NewClient
// is deleted either way.
void reset_client_identity();

}  // namespace agent
