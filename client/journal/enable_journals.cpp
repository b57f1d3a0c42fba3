#include "client/journal/enable_journals.hpp"

#include "client/journal/continuous_data_replication.hpp"
#include "client/journal/journal_device.hpp"
#include "client/journal/journal_records.hpp"
#include "platform/errors.hpp"
#include "platform/utf.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"

namespace client::journal {

namespace disks = platform::disks;

void enable_journals(const std::vector<std::string>& volume_guids) {
  if (!journal_usable()) return;
  std::vector<std::string> guids;
  for (const auto& text : volume_guids) {
    try {
      tessel::guid_ g;
      g = text;
      guids.push_back(g.to_string());
    } catch (const tessel::guid_::exception&) {
      tessel::trace_log(1, L"The volume id %S is no GUID; it is left out of the journal request.",
                        text);
    }
  }
  device_handle device = open_journal_device();
  if (device == nullptr || device == disks::INVALID_HANDLE_VALUE) {
    tessel::trace_log(2, L"CBT driver is not ready.");
    return;
  }
  const platform::DWORD code = driver::IOCTL_ZKJR_ENABLE;
  auto request = volume_list_request(guids, 0);
  auto answer = make_zeroed_buffer(volume_list_answer_size(guids.size()));
  platform::DWORD returned = 0;
  if (!disks::DeviceIoControl(device, code, request.data(), static_cast<platform::DWORD>(request.size()),
                              answer.data(), static_cast<platform::DWORD>(answer.size()), &returned)) {
    tessel::trace_log(1, L"Failed to DeviceIoControl(%d), Error(0x%08x).", static_cast<int>(code),
                      platform::GetLastError());
    disks::CloseHandle(device);
    return;
  }
  disks::CloseHandle(device);
  tessel::trace_log(4, L"Send command(ENABLE).");
  std::string error;
  auto entries = read_volume_list_answer(answer, returned, error);
  if (!entries) {
    tessel::trace_log(1, L"The answer to command(%d) is refused: %S.", static_cast<int>(code),
                      error);
    return;
  }
  for (const auto& e : *entries) {
    const std::wstring id = platform::utf8_to_wide(e.guid);
    tessel::trace_log(4, L"[Volume ID] : %s", id);
    if (e.status < 0) {
      tessel::trace_log(1, L"Command(%d) error: 0x%08x, Volume: %s", static_cast<int>(code),
                        static_cast<unsigned>(e.status), id);
      continue;
    }
    tessel::trace_log(4, L"Journal Id : %I64u", static_cast<unsigned long long>(e.journal_id));
    tessel::trace_log(4, L"Journal size : %d MBs", e.value);
  }
}

}  // namespace client::journal
