// Shared by the WMI wrapper sources: the failure path of their operations.
#pragma once
#include <cstdint>

#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/wmi.hpp"

namespace tessel::windows::wmi_detail {

// The HRESULT as the entry and exit tracer reports it.
inline const std::uint32_t* traced(const HRESULT& hr) { return reinterpret_cast<const std::uint32_t*>(&hr); }

// A WQL identifier: letters, digits and underscores, not starting with a digit.
bool is_identifier(const std::wstring& name);

}  // namespace tessel::windows::wmi_detail

// Writes the error line `logged` (its arguments, then the HRESULT) and raises
// wmi_exception with the message `thrown` (the same arguments) and the
// HRESULT as error number, located in the calling function.
#define TESSEL_WMI_FAIL(hr, logged, thrown, ...)                                                              \
  do {                                                                                                        \
    const ::platform::HRESULT wmi_fail_hr_ = (hr);                                                            \
    trace_log_located(::tessel::TRACE_LOG_LEVEL_ERROR, logged __VA_OPT__(, ) __VA_ARGS__, wmi_fail_hr_);     \
    throw_located_error(::tessel::windows::wmi_exception, ::tessel::wformat(thrown __VA_OPT__(, ) __VA_ARGS__), \
                        wmi_fail_hr_);                                                                        \
  } while (0)

// The same for a failure whose text names no HRESULT.
#define TESSEL_WMI_FAIL_TEXT(hr, text)                                                   \
  do {                                                                                   \
    const ::platform::HRESULT wmi_fail_hr_ = (hr);                                       \
    trace_log_located(::tessel::TRACE_LOG_LEVEL_ERROR, text);                            \
    throw_located_error(::tessel::windows::wmi_exception, ::std::wstring(text), wmi_fail_hr_); \
  } while (0)
