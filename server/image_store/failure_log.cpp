#include "server/image_store/failure_log.hpp"

#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

std::wstring log_current_exception() {
  std::wstring text;
  try {
    throw;
  } catch (const boost::exception& e) {
    text = tessel::get_diagnostic_message(&e);
  } catch (const std::exception& e) {
    text = tessel::from_utf8(e.what());
  } catch (...) {
    text = L"Unknown exception";
  }
  trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", text);
  return text;
}

}  // namespace server
