#include "tessel/windows/com_init.hpp"

#include "tessel/common/trace_log.hpp"

namespace tessel::windows {

platform::HRESULT com_init::initialize() {
  platform::HRESULT hr = platform::CoInitializeEx(nullptr, platform::COINIT_MULTITHREADED);
  if (platform::SUCCEEDED(hr)) {
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"CoInitializeEx returned (0x%08x) with model (%d)", hr, 0);
    return hr;
  }
  trace_log_located(TRACE_LOG_LEVEL_WARNING, L"CoInitializeEx returned (0x%08x) with model (%d)", hr, 0);
  platform::HRESULT hr2 = platform::CoInitializeEx(nullptr, platform::COINIT_APARTMENTTHREADED);
  if (platform::FAILED(hr2))
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"CoInitializeEx returned (0x%08x) with model (%d)", hr2, 2);
  else
    trace_log_located(TRACE_LOG_LEVEL_TRACE, L"CoInitializeEx returned (0x%08x) with model (%d)", hr2, 2);
  return hr2;
}

}  // namespace tessel::windows
