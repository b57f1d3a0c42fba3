// The Windows conversion inside the launcher emulator: one emulator at a
// time on the machine ("LinuxConvert"), leftover emulators ended, the
// emulator started on the launcher image with the job's disks, the job
// handed to the launcher's recovery program over its service and watched
// until it ends; the emulator never outlives the conversion.
#include <filesystem>

#include "common/connections/service_op.hpp"
#include "common/conversion/disk_convert.hpp"
#include "common/conversion/emulator_steps.hpp"
#include "common/conversion/windows_emulator.hpp"
#include "platform/clock.hpp"
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process/child_process.hpp"
#include "platform/process/command_line.hpp"
#include "platform/utf.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/devices/hardware_device.hpp"
#include "tessel/windows/environment.hpp"
#include "winpe_service.h"
#include "platform/host_path.hpp"

namespace conversion {

namespace {

using tessel::TRACE_LOG_LEVEL_ALWAYS;
using tessel::TRACE_LOG_LEVEL_DEBUG;
using tessel::TRACE_LOG_LEVEL_ERROR;
namespace quill = cloud::quill;

constexpr std::uint64_t second = 1000;

void pause_s(std::uint64_t seconds) { platform::current_clock().sleep_ms(seconds * second); }

bool contains(const std::wstring& text, const wchar_t* what) { return text.find(what) != std::wstring::npos; }

bool beside_program(const wchar_t* name) {
  std::error_code ec;
  return std::filesystem::exists(platform::host_path(tessel::windows::get_module_folder()) / platform::host_path(name), ec);
}

std::wstring lower(std::wstring s) {
  for (auto& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

}  // namespace

disk_convert::detail_type windows_disk_convert::emulator_job_detail() const {
  detail_type d = detail;
  if (d.target == quill::target_type::AUTO) {
    const auto& m = manufacturer;
    auto scsi_virtio = [&] {
      if (!is_winpe) return false;
      for (const auto& dev : tessel::windows::get_devices(L"", L"SCSIAdapter")) {
        if (!dev) continue;
        const auto service = lower(dev->service_name);
        if (service == L"viostor" || service == L"vioscsi") return true;
      }
      return false;
    };
    if (d.detect_type == quill::detect_type::VIRTUAL_DISK && is_hyperv_host) {
      d.target = quill::target_type::HYPERV;
      d.gpt_to_mbr = false;
    } else if (contains(m, L"vmware")) {
      d.target = quill::target_type::VMWARE;
    } else if (contains(m, L"microsoft")) {
      d.target = quill::target_type::HYPERV;
    } else if (contains(m, L"openstack") || contains(model, L"openstack") || contains(m, L"bochs") ||
               contains(m, L"sangfor") || contains(m, L"qemu")) {
      d.target = quill::target_type::OPENSTACK;
    } else if (contains(m, L"alibaba")) {
      d.target = quill::target_type::ALIYUN;
    } else if (contains(m, L"tencent") || contains(m, L"google")) {
      d.target = quill::target_type::OPENSTACK;
    } else if (contains(m, L"amazon") || contains(bios_version, L"amazon")) {
      d.target = quill::target_type::AWS;
    } else if (contains(m, L"xen")) {
      d.target = quill::target_type::XEN;
    } else if (contains(model, L"kvm") || contains(model, L"inspur") || scsi_virtio()) {
      d.target = quill::target_type::OPENSTACK;
    }
  }
  if (is_winpe) {
    platform::GetFirmwareEnvironmentVariableA("", "{00000000-0000-0000-0000-000000000000}", nullptr, 0);
    if (platform::GetLastError() == platform::ERROR_INVALID_FUNCTION) {
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Legacy BIOS Mode");
      d.gpt_to_mbr = true;
    } else {
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"UEFI Mode");
      d.gpt_to_mbr = false;
    }
  } else if (d.detect_type == quill::detect_type::VMWARE_VADP) {
    if (d.options.vmware.firmware == quill::firmware_type::FIRMWARE_EFI) {
      tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"UEFI Mode");
      d.gpt_to_mbr = false;
    }
  } else if (d.detect_type == quill::detect_type::VIRTUAL_DISK && is_hyperv_host) {
    d.gpt_to_mbr = false;
  } else if (d.gpt_to_mbr && beside_program(L"skip_gpt_to_mbr")) {
    d.gpt_to_mbr = false;
  }
  if (beside_program(L"force_normal_boot")) d.is_force_normal_boot = true;
  if (beside_program(L"force_remove_virtio_driver_before_injection")) {
    d.__set_remove_virtio_driver_before_injection(true);
  } else if (beside_program(L"disable_dism_driver_injection")) {
    d.__set_disable_dism_driver_injection(true);
  }
  return d;
}

bool windows_disk_convert::convert_in_emulator() {
  bool result = false;
  emulator_lock lock(job);
  if (lock.held()) {
    end_leftover_emulators(emulator_path, L"Terminate running qemu emulater");
    const bool hax = haxm_running() && detail.is_enable_hax;
    const std::wstring command = windows_emulator_command_line(emulator_path, emulator_cpu_option(),
                                                               emulator_memory_mb(), launcher_image_path,
                                                               emulator_disks, hax);
    job.record_message(0, "Initiating system conversion process.");
    tessel::trace_log(TRACE_LOG_LEVEL_DEBUG, L"Command:\n %s", command);
    platform::process::child_process emulator;
    platform::process::spawn_options options;
    options.discard_output = true;
    const auto error = emulator.spawn(platform::process::split_command_line(command), options);
    if (error != platform::ERROR_SUCCESS) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot launch Windows launcher emulator. Error(%d, %s)", error,
                        platform::error_text(error));
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Command: %s", command);
    } else {
      pause_s(15);
      if (!emulator.has_exited()) result = watch_launcher_job(emulator);
      wait_for_emulator_end(emulator, L"Cannot terminate Windows launcher emulator.");
    }
  }
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"exit");
  return result;
}

bool windows_disk_convert::watch_launcher_job(platform::process::child_process& emulator) {
  auto failed = [&](const wchar_t* line) {
    if (line) trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", line);
    job.record_message(1, "Failed to convert system.");
    return false;
  };
  pause_s(15);
  const auto began = platform::current_clock().tick_ms();
  tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Connecting to Windows Launcher emulator (%d)", launcher_service_port);
  quill::thrift_connect<quill::winpe_serviceClient> connection(launcher_service_port, "127.0.0.1");
  bool opened = false;
  while (!job.is_interrupted()) {
    if (connection.open(tessel::windows::get_module_folder(), std::string(), true)) {
      opened = true;
      break;
    }
    connection.close();
    if (platform::current_clock().tick_ms() - began >= 900 * second || emulator.has_exited()) break;
    pause_s(30);
  }
  if (!opened) return failed(L"Cannot connect to Windows launcher emulator (timeout).");
  try {
    const auto request = emulator_job_detail();
    std::string id;
    // A machine that went off during the pause is not tried again.
    for (int attempt = 0; attempt < 30 && !job.is_interrupted() && !(attempt > 0 && emulator.has_exited());
         ++attempt) {
      try {
        connection.client()->create_recovery_job(id, request);
        tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Success to create provision job : %s", platform::utf8_to_wide(id));
        break;
      } catch (const apache::thrift::TException& e) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", platform::utf8_to_wide(e.what()));
        if (emulator.has_exited()) break;
        pause_s(10);
      }
    }
    if (id.empty()) return failed(L"Failed to create provision job.");
    quill::bmr_recovery_job_result r;
    std::uint64_t left = std::uint64_t(convert_timeout) * 12;
    for (;;) {
      pause_s(5);
      try {
        connection.client()->get_recovery_job_result(r, id);
      } catch (const apache::thrift::TException& e) {
        trace_log_located(TRACE_LOG_LEVEL_ERROR, L"%s", platform::utf8_to_wide(e.what()));
      }
      if (emulator.has_exited() || --left == 0 || r.state == quill::job_state::job_state_finished ||
          job.is_interrupted())
        break;
    }
    tessel::trace_log(TRACE_LOG_LEVEL_ALWAYS, L"Logs:\n%s", platform::utf8_to_wide(r.logs));
    if (r.is_error || r.state != quill::job_state::job_state_finished) {
      trace_log_located(TRACE_LOG_LEVEL_ERROR, L"[retry : %d, state : %d]", static_cast<int>(left),
                        static_cast<int>(r.state));
      return failed(nullptr);
    }
    auto facts = job.get_system_facts();
    facts.platform = r.os_name;
    facts.name = r.host_name;
    facts.arch = r.architecture;
    if (r.is_windows_update) {
      facts.windows_update = true;
      job.record_message(0, "Expect longer booting time due to system undergoing Windows Update.");
    }
    job.set_system_facts(facts);
    return true;
  } catch (const apache::thrift::TException& e) {
    return failed(platform::utf8_to_wide(e.what()).c_str());
  } catch (...) {
    return failed(L"Unknown exception");
  }
}

}  // namespace conversion
