#include "client/journal/erasing_job.hpp"

#include "client/journal/continuous_data_replication.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/errors.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace client::journal {

namespace disks = platform::disks;

namespace {

// Removes the file at the full path when it is there; whether it was, and
// the error of a failed removal.
bool remove_if_there(const std::wstring& path, platform::DWORD& error) {
  error = platform::ERROR_SUCCESS;
  std::wstring device, relative;
  if (!disks::split_volume_path(path, device, relative)) return false;
  {
    auto files = disks::volume_files::open(device, error);
    disks::volume_file f;
    if (!files || files->find(relative, f) != platform::ERROR_SUCCESS) {
      error = platform::ERROR_SUCCESS;
      return false;
    }
  }
  auto files = disks::volume_files::open_for_writing(device, error);
  if (files) error = files->delete_file(relative);
  return true;
}

}  // namespace

erasing_job::erasing_job() : job(L".erasing_job", L"") {}

void erasing_job::execute() {
  tessel::windows::com_init com;
  if (journal_usable()) return;
  trace_log_located(-1, L"Driver was disabled.");
  auto storage = tessel::windows::storage::get_local();
  if (!storage) return;
  bool found = false;
  for (const auto& volume : storage->get_volumes()) {
    auto paths = volume->access_paths();
    if (paths.empty()) continue;
    try {
      std::wstring path = paths[0];
      if (!path.empty() && path.back() != L'\\') path += L'\\';
      path += L"System Volume Information\\w10.journal";
      platform::DWORD error = platform::ERROR_SUCCESS;
      if (remove_if_there(path, error)) found = true;
      if (error != platform::ERROR_SUCCESS)
        trace_log_located(1, L"remove file error. %s : error(0x%08x)", path, error);
    } catch (const std::exception& e) {
      trace_log_located(1, L"remove file error. %S", std::string(e.what()));
    } catch (...) {
      trace_log_located(1, L"Unknown exception");
    }
  }
  if (found) trace_log_located(-1, L"Erased journal files.");
}

}  // namespace client::journal
