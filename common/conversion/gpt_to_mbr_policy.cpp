// Whether and how the system disk changes its partition style before the
// conversion: a GPT disk for a BIOS target becomes a hybrid MBR; inside
// Windows PE the firmware of the machine decides instead of the job.
#include <algorithm>

#include "common/conversion/disk_convert.hpp"
#include "common/conversion/hybrid_mbr.hpp"
#include "common/disk/customized_id.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"

namespace conversion {

namespace {

namespace quill = cloud::quill;
using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_ERROR;

// Pauses fall only between tries, so ten attempts wait at most 9 x 5 s = 45 s.
constexpr int identity_attempts = 10;
constexpr std::uint64_t identity_pause_ms = 5000;

// The variable read serves only for its error code: Windows sets ERROR_INVALID_FUNCTION when the
// machine was started in BIOS mode. GetLastError must directly follow the read, as another API
// call could replace the code.
bool legacy_bios() {
  platform::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0);
  return platform::GetLastError() == platform::ERROR_INVALID_FUNCTION;
}

}  // namespace

// Returns false only when a conversion was tried and failed; a disk left alone counts as success.
bool windows_disk_convert::gpt_to_mbr_policy() {
  bool result = true;
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Convert GPT to MBR");
  const bool wanted = detail.gpt_to_mbr;
  const auto n = static_cast<std::uint32_t>(system_disk_number);
  const std::wstring id = platform::utf8_to_wide(system_disk_id);

  auto convert_disk = [&] {
    // Style 2 is GPT. A disk that is absent or already MBR ends the lambda with result still true.
    auto disk = storage ? storage->get_disk(n) : nullptr;
    if (!disk || disk->partition_style() != 2) return;
    std::uint64_t end = 0;
    // The furthest partition end is what counts, not the disk's capacity: a 3 TB disk whose last
    // partition ends at 1 TB passes. An MBR entry cannot address anything beyond the limit.
    for (const auto& p : storage->get_partitions(n)) end = std::max(end, p->offset() + p->size());
    if (end > mbr_addressable_end) {
      result = false;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to convert disk from GPT to MBR because disk(%s) size exceeds 2TB.",
                        id);
      job.record_message(1, "Unable to convert disk from GPT to MBR because disk size exceeds 2TB.");
      return;
    }
    if (!context.convert_gpt_to_mbr()) {
      result = false;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Unable to convert disk from GPT to MBR. (%s)", id);
      job.record_message(1, "Unable to convert disk from GPT to MBR.");
      return;
    }
    // From here on the disk is MBR, and only a local disk with a mapped, non-empty customized id
    // still needs that id written. A missing mapping or id is no failure.
    if (detail.detect_type != quill::detect_type::LOCAL_DISK) return;
    const auto mapped = detail.lun_mapping.find(system_disk_id);
    if (mapped == detail.lun_mapping.end()) return;
    const std::string customized = disk::disk_uri_ex(mapped->second).customized_id;
    if (customized.empty()) return;
    const tessel::guid_ guid = tessel::guid_from_string(platform::utf8_to_wide(customized));
    // The disk is fetched again because the conversion changed it; the size goes to both sector
    // helpers below.
    disk = storage->get_disk(n);
    const std::uint64_t size = disk ? disk->size() : 0;
    bool written = false;
    // Each try opens the disk afresh, and the && chain writes only over a sector that was just
    // read successfully. A pause that returns false ends the loop early, which then counts as not
    // written.
    for (int attempt = 0; attempt < identity_attempts && !written; ++attempt) {
      if (attempt > 0 && !context.pause(identity_pause_ms)) break;
      auto rw = disk::direct_io_rw::open(tessel::wformat(L"\\\\.\\PhysicalDrive%d", system_disk_number), false);
      std::string sector;
      written = rw && disk::read_customized_id_sector(*rw, size, sector) &&
                disk::write_customized_id_sector(*rw, size, sector, guid);
    }
    // The new MBR table stays in place here; only the result and the job message report the
    // failure.
    if (!written) {
      result = false;
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Failed to reset CUSTOMIZED_ID. (%s)", id);
      job.record_message(1, "Unable to convert disk from GPT to MBR.");
    }
  };

  // Outside Windows PE the job's wish counts, with exceptions: a VADP source with EFI firmware
  // keeps its GPT, and so does a virtual disk on a Hyper-V host, whose branch is empty on purpose.
  if (!is_winpe) {
    if (detail.detect_type == quill::detect_type::VMWARE_VADP) {
      if (detail.options.vmware.firmware == quill::firmware_type::FIRMWARE_EFI)
        tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"UEFI Mode");
      else if (wanted)
        convert_disk();
    } else if (detail.detect_type == quill::detect_type::VIRTUAL_DISK && is_hyperv_host) {
    } else if (wanted) {
      // A non-zero SkipGPTtoMBR value vetoes the conversion; a missing key or value lets it run.
      tessel::windows::registry key(tessel::windows::registry::read_only);
      bool skip = false;
      if (key.open(L"Software\\Orvane")) {
        auto& value = key[L"SkipGPTtoMBR"];
        skip = value.exists() && value.to_dword() != 0;
      }
      if (!skip) convert_disk();
    }
  } else if (legacy_bios()) {
    // The job's gpt_to_mbr setting is not consulted here, since this firmware needs an MBR to
    // start from.
    tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Legacy BIOS Mode");
    convert_disk();
  } else {
    tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"UEFI Mode");
    auto disk = storage ? storage->get_disk(n) : nullptr;
    // An ordinary MBR disk without gpt.backup also fails here, hence the request to confirm its
    // firmware. The failure is recorded in the job and the registry, while result stays true.
    if (disk && disk->partition_style() == 1 && !context.remove_hybrid_mbr()) {
      const std::wstring text = L"Please confirm that the source machine's MBR disk is booted by UEFI BIOS.";
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", text);
      job.record_message(1, platform::wide_to_utf8(text));
      tessel::windows::registry key(tessel::windows::registry::create);
      if (key.open(L"Software\\Orvane")) key[L"MBROnUEFIBIOS"] = static_cast<platform::DWORD>(1);
    }
  }
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Exit GPT to MBR");
  return result;
}

}  // namespace conversion
