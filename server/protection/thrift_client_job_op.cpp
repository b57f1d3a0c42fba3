// The source operations over the client service's RPC, direct to the
// source machine.
#include "client_service.h"
#include "common/connections/service_op.hpp"
#include "quill_constants.h"
#include "platform/clock.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/client_job_op.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using apache::thrift::transport::TTransportException;
using connection = quill::thrift_connect<quill::client_serviceClient>;

namespace {

std::wstring w(const std::string& s) { return tessel::from_utf8(s); }

class thrift_client_job_op : public client_job_op {
 public:
  explicit thrift_client_job_op(source_address s) : source_(std::move(s)) {
    if (source_.port == 0) source_.port = quill::g_quill_constants.client_port;
  }

  bool initialize(std::string& priority) override {
    tessel::plain_trace_scope scope(L"client_job_op::initialize");
    if (conn_) return true;
    std::vector<std::string> order;
    if (!priority.empty()) order.push_back(priority);
    for (const auto& a : source_.addr)
      if (!a.empty() && a != priority) order.push_back(a);
    for (const auto& host : order) {
      auto c = std::make_unique<connection>(source_.port, host, 600);
      if (!c->open()) continue;
      try {
        c->client()->get_service_info(info_);
        conn_ = std::move(c);
        priority = host;
        return true;
      } catch (const quill::invalid_operation& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", w(host), w(e.why));
      } catch (const std::exception& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", w(host), w(e.what()));
      }
      // The first host that accepted a connection ends the walk.
      break;
    }
    return false;
  }

  bool enumerate_disks(std::set<quill::disk_info>& disks) override {
    return conn_ && conn_->invoke([&] { conn_->client()->enumerate_disks(disks, false); });
  }

  bool can_connect_to_servers(const std::vector<std::string>& servers, std::int32_t type,
                              std::string& preferred) override {
    if (!conn_) return false;
    auto ask = [&](const std::string& s) {
      return conn_->invoke_bool([&] { return conn_->client()->verify_client_to_server(s, type); });
    };
    if (!preferred.empty() && ask(preferred)) return true;
    for (const auto& s : servers) {
      if (is_guid(s)) continue;
      if (ask(s)) {
        preferred = s;
        return true;
      }
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot connect Server IP: %s", w(s));
    }
    return false;
  }

  bool get_all_snapshots(std::map<std::string, std::vector<quill::snapshot>>& sets) override {
    return conn_ && conn_->invoke([&] { conn_->client()->get_all_snapshots(sets); });
  }

  bool take_snapshots(std::vector<quill::snapshot>& out, quill::take_snapshots_parameters& params,
                      bool& waiting) override {
    tessel::plain_trace_scope scope(L"client_job_op::take_snapshots");
    bool ok = long_request(
        params, waiting, [&] { conn_->client()->take_snapshots(out, params); },
        [&](const quill::invalid_operation& e) {
          message(1, e.format, e.arguments, e.why);
          return false;
        },
        [this] { return snapshot_gate(); });
    // The busy state ends with any answer, and without a connection.
    if (ok || !conn_) waiting = false;
    return ok;
  }

  bool get_disks_changed_areas(quill::disks_checksums& out, quill::get_disks_changed_areas_parameters& params,
                               bool& waiting) override {
    tessel::plain_trace_scope scope(L"client_job_op::get_disks_changed_areas");
    return long_request(
        params, waiting, [&] { conn_->client()->get_disks_changed_areas(out.checksums, params); },
        [&](const quill::invalid_operation& e) {
          if (e.code != quill::exception_code::EXCEPTION_OPERATION_RUNNING) return false;
          message(4,
                  "Retrieving protection data range. Due to source machine's performance, it may take a while to "
                  "execute.",
                  {}, "");
          platform::current_clock().sleep_ms(30000);
          waiting = true;
          return true;
        },
        [this] { return changed_areas_gate(); });
  }

  bool delete_snapshot_set(const std::string& id, quill::delete_snapshot_result& r) override {
    return conn_ && conn_->invoke([&] { conn_->client()->delete_snapshot_set(r, id); });
  }

  bool get_client_job_detail(const std::string& id, const boost::posix_time::ptime& since,
                             quill::client_job_detail& d) override {
    std::string text = time_text(since);
    return conn_ && conn_->invoke([&] { conn_->client()->get_job(d, id, text); });
  }

  bool create_client_job(const quill::create_client_job& job, std::string& id,
                         boost::posix_time::ptime& created) override {
    tessel::plain_trace_scope scope(L"client_job_op::create_client_job");
    if (!conn_) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      quill::client_job_detail reply;
      quill::invalid_operation ouch;
      TTransportException error;
      if (conn_->invoke_with_retry([&] { conn_->client()->create_job(reply, id, job); }, ouch, error)) {
        id = reply.id;
        try {
          created = parse_time_text(reply.created_time);
        } catch (const std::invalid_argument&) {
          created = boost::posix_time::ptime();
        }
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"ID : %s, Time: %s", w(id), w(reply.created_time));
        return true;
      }
      if (ouch.code == quill::exception_code::EXCEPTION_DUPLICATED_JOB ||
          ouch.why.find("is duplicated") != std::string::npos) {
        ouch.code = quill::exception_code::EXCEPTION_DUPLICATED_JOB;
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"%s", w(ouch.why));
        throw ouch;
      }
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_WARNING, L"Exception : %s (%d)", w(error.what()), error.getType());
      conn_->disconnect();
      platform::current_clock().sleep_ms(2000);
    }
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to create the client job (%s).", w(id));
    return false;
  }

  bool remove_client_job(const std::string& id) override {
    return conn_ && conn_->invoke_bool([&] { return conn_->client()->remove_job(id); });
  }
  bool interrupt_client_job(const std::string& id) override {
    return conn_ && conn_->invoke_bool([&] { return conn_->client()->interrupt_job(id); });
  }
  bool is_client_job_running(const std::string& id) override {
    return conn_ && !id.empty() && conn_->invoke_bool([&] { return conn_->client()->is_running_job(id); });
  }
  bool is_client_job_existing(const std::string& id) override {
    if (!conn_ || id.empty()) return false;
    quill::invalid_operation ouch;
    TTransportException error;
    conn_->invoke_bool_with_retry([&] { return conn_->client()->is_running_job(id); }, ouch, error);
    return ouch.code != quill::exception_code::EXCEPTION_GENERAL_ERROR;
  }
  std::string get_os_name() override {
    quill::machine m;
    if (!conn_ || !conn_->invoke([&] { conn_->client()->get_host_info(m, false); })) return {};
    return m.uuid.empty() ? std::string() : m.os_name;
  }
  bool is_cdr_support() override {
    quill::machine m;
    return conn_ && conn_->invoke([&] { conn_->client()->get_host_info(m, false); }) && m.is_cdr_support;
  }

 private:
  // Whether a busy source may be asked again.
  bool snapshot_gate() const {
    auto v = version_to_number(info_.version);
    if (info_.os_type == quill::os_type::LINUX_OS) return v >= version_to_number("1.0.256");
    if (info_.os_type == quill::os_type::WINDOWS_OS) return v >= version_to_number("10.0.638");
    return false;
  }
  // A request the source may answer "still working": asked again (marked
  // re-entered) while the gate allows, the job goes on and the failures
  // outside a wait stay under two. busy answers an invalid_operation: true
  // when it was a "still working" answer, false to end the request.
  template <class Parameters, class Call, class Busy, class Gate>
  bool long_request(Parameters& params, bool& waiting, Call call, Busy busy, Gate gate) {
    int allowance = 2;
    for (;;) {
      if (waiting) params.__set_is_reenter(true);
      if (!conn_ || !conn_->connect()) return false;
      try {
        call();
        return true;
      } catch (const quill::snapshot_taking&) {
        message(4, "Please wait for snapshot processing on the source machine.", {}, "");
        platform::current_clock().sleep_ms(30000);
        waiting = true;
      } catch (const quill::invalid_operation& e) {
        if (!busy(e)) {
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", w(e.why));
          return false;
        }
      } catch (const TTransportException& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", w(e.what()));
        if (e.getType() != TTransportException::TIMED_OUT) {
          conn_->disconnect();
          if (!waiting) --allowance;
        }
        if (e.getType() == TTransportException::TIMED_OUT || waiting) params.__set_is_reenter(true);
      } catch (const apache::thrift::TException& e) {
        std::string text = e.what();
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", w(text));
        bool timed_out = text.find("timed out") != std::string::npos;
        if (!timed_out) conn_->disconnect();
        if (!timed_out && !waiting)
          --allowance;
        else
          params.__set_is_reenter(true);
      }
      if (!gate() || stopped() || allowance <= 0) return false;
    }
  }

  bool changed_areas_gate() const {
    auto v = version_to_number(info_.version);
    if (info_.os_type == quill::os_type::LINUX_OS) return v >= version_to_number("1.0.285");
    if (info_.os_type == quill::os_type::WINDOWS_OS) return v > version_to_number("1.0.406");
    return false;
  }
  bool stopped() const { return source_.stopped && source_.stopped(); }
  void message(std::int32_t level, const std::string& format, const std::vector<std::string>& args,
               const std::string& why) {
    if (source_.message) source_.message(level, format, args, why);
  }

  source_address source_;
  std::unique_ptr<connection> conn_;
  quill::service_info info_;
};

}  // namespace

std::unique_ptr<client_job_op> make_thrift_client_job_op(const source_address& source) {
  return std::make_unique<thrift_client_job_op>(source);
}

}  // namespace server
