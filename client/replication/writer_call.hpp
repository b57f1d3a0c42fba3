// The one way every writer operation meets the intake: trace, the report
// lock for report operations, acquire a connection, one call, and the rules
// that decide which answers reach the caller and which close the connection.
#pragma once
#include <memory>
#include <string>

#include <thrift/TApplicationException.h>

#include "quill_types.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/critical_section.hpp"

namespace client::replication::writer_detail {

// Which of the intake's answers an operation hands to its caller.
enum pass : int {
  pass_nothing = 0,
  pass_out_of_space = 1,
  pass_canceled = 2,
  pass_unknown_method = 4,
  // The unknown method passes on with the connection left open.
  keep_open_on_unknown = 8,
};

// acquire() gives the generated client or null; drop() closes the
// connection. call(client) makes the one server call and gives the result.
template <class Client, class Acquire, class Drop, class Call>
bool call_intake(const std::wstring& trace_name, tessel::windows::critical_section* report_lock, int passes,
                 Acquire acquire, Drop drop, Call call) {
  using apache::thrift::TApplicationException;
  tessel::plain_trace_scope trace(trace_name.c_str());
  std::unique_ptr<tessel::windows::auto_lock> held;
  if (report_lock) held = std::make_unique<tessel::windows::auto_lock>(*report_lock);
  try {
    Client* client = acquire();
    if (!client) return false;
    return call(*client);
  } catch (const cloud::quill::out_of_space&) {
    if (passes & pass_out_of_space) throw cloud::quill::out_of_space();
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"out_of_space");
    drop();
  } catch (const cloud::quill::job_was_canceled&) {
    if (passes & pass_canceled) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"job was canceled");
      throw cloud::quill::job_was_canceled();
    }
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"job was canceled");
    drop();
  } catch (const cloud::quill::invalid_operation& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.why));
  } catch (const TApplicationException& e) {
    const bool unknown = (passes & pass_unknown_method) && e.getType() == TApplicationException::UNKNOWN_METHOD;
    if (unknown && (passes & keep_open_on_unknown)) throw TApplicationException(e);
    drop();
    if (unknown) throw TApplicationException(e);
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
  } catch (const apache::thrift::TException& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
    drop();
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"std::exception: %S", e.what());
    drop();
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown Exceptioin");
    drop();
  }
  return false;
}

}  // namespace client::replication::writer_detail
