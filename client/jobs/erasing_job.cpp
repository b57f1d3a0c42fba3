#include "client/jobs/erasing_job.hpp"

#include <exception>
#include <stdexcept>
#include <string>

#include "client/jobs/volume_items.hpp"
#include "platform/errors.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace client {

void erasing_job::execute() {
  tessel::windows::com_init com;
  if (driver_active) return;
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Driver was disabled.");
  auto storage = tessel::windows::storage::storage::get_local();
  if (!storage) return;
  bool found = false;
  for (const auto& v : storage->get_volumes()) {
    auto access = v->access_paths();
    if (access.empty()) continue;
    try {
      // The journal is looked for through the volume's first access path,
      // on the volume's own bytes.
      std::wstring root = access.front();
      if (root.empty() || root.back() != L'\\') root += L'\\';
      auto at = locate_on_volume(root + L"System Volume Information\\w10.journal");
      if (!at) continue;
      platform::DWORD error = 0;
      platform::disks::volume_file file;
      {
        auto reader = platform::disks::volume_files::open(at->device, error);
        if (!reader || reader->find(at->relative, file) != platform::ERROR_SUCCESS) continue;
      }
      found = true;
      auto files = open_volume_for_writing(at->device);
      error = files->remove(at->relative);
      if (error != platform::ERROR_SUCCESS)
        throw std::runtime_error(tessel::to_utf8(root) + "System Volume Information\\w10.journal cannot be removed (" +
                                 std::to_string(error) + ").");
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"remove file error. %S", e.what());
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
    }
  }
  if (found) trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Erased journal files.");
}

}  // namespace client
