#include "client/jobs/iscsi_remove_job.hpp"

#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace client {

using tessel::trace_log;

iscsi_remove_job::iscsi_remove_job(const cloud::quill::iscsi_connection_info& i)
    : removeable_job(tessel::wformat(L"%s.rescan", tessel::from_utf8(i.id).c_str()), L""), info(i) {}

void iscsi_remove_job::execute() {
  tessel::windows::mutex one_check(L"iscsi_remove");
  tessel::windows::auto_lock held(one_check);
  trace_log(4, L"iscsi_remove_job enter");
  tessel::windows::com_init com;
  try {
    if (auto storage = tessel::windows::storage::storage::get_local()) {
      trace_log(4, L"rescan");
      storage->rescan();
      bool present = false;
      for (const auto& d : storage->get_disks())
        present = present || info.disks.count(tessel::to_utf8(d->serial_number())) != 0;
      removing = !present;
    }
  } catch (const std::exception& e) {
    trace_log(1, L"iscsi_remove_job: %S", e.what());
  }
  trace_log(4, L"iscsi_remove_job exit %s", removing ? L"(removing)" : L"");
}

}  // namespace client
