/*
 * Implements the trigger slot that a job shares between threads, and turns whatever a run raised
 * into a job::exception that failed() recognises, so that receivers can tell a failure from a
 * default-constructed one.
 */
#include "tessel/common/job.hpp"

#include <boost/exception/get_error_info.hpp>

namespace tessel {

bool job::exception::failed() const {
  return boost::get_error_info<throw_wmessage_>(*this) || boost::get_error_info<throw_errorno_>(*this) ||
         boost::get_error_info<throw_wfile_>(*this) || boost::get_error_info<throw_wfunction_>(*this);
}

job::job(std::wstring id, std::wstring owner_id) : id(std::move(id)), owner_id(std::move(owner_id)) {}

job::~job() = default;

std::shared_ptr<trigger> job::get_current_trigger() const {
  std::lock_guard g(current_lock_);
  return current_trigger_;
}

void job::set_current_trigger(std::shared_ptr<trigger> t) {
  // Declared before the guard and so destroyed after the unlock: if this was the last reference,
  // the previous trigger is destroyed outside current_lock_.
  std::shared_ptr<trigger> old;
  std::lock_guard g(current_lock_);
  old.swap(current_trigger_);
  current_trigger_ = std::move(t);
}

namespace {
job::exception located_failure(const std::wstring& text) {
  // Thrown and caught at once to get a copy carrying the text and location that throw_located
  // attaches.
  try {
    throw_located(job::exception, text);
  } catch (const job::exception& e) {
    return e;
  }
}
}  // namespace

job::exception to_job_exception(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const job::exception& failure) {
    // A bare job::exception would read as "no failure" to its receivers.
    if (failure.failed()) return failure;
    return located_failure(L"unknown exception");
  } catch (...) {
    return located_failure(get_diagnostic_message(std::current_exception()));
  }
}

job_execution_context::job_execution_context(const std::shared_ptr<tessel::job>& j)
    : job(j), duration(0, 0, 0) {}

}  // namespace tessel
