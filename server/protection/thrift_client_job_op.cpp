// The source operations over the client service's RPC, direct to the
// source machine or relayed by a console host that reaches it by its
// machine GUID.
#include "client_service.h"
#include "client_service_proxy.h"
#include "common/connections/service_op.hpp"
#include "quill_constants.h"
#include "platform/clock.hpp"
#include "server/jobs/server_job.hpp"
#include "server/jobs/time_text.hpp"
#include "server/protection/client_job_op.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace quill = cloud::quill;
using apache::thrift::transport::TTransportException;
using connection = quill::thrift_connect<quill::client_serviceClient>;
using relay_connection = quill::thrift_connect<quill::client_service_proxyClient>;

namespace {

std::wstring w(const std::string& s) { return tessel::from_utf8(s); }

// The text of an error met while connecting.
std::wstring failure_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const quill::invalid_operation& o) {
    return w(o.why);
  } catch (const std::exception& o) {
    return w(o.what());
  } catch (...) {
  }
  return L"Unknown exception";
}

class thrift_client_job_op : public client_job_op {
 public:
  explicit thrift_client_job_op(source_address s) : source_(std::move(s)) {
    if (source_.port == 0) source_.port = quill::g_quill_constants.client_port;
    if (source_.relay_ports.empty()) {
      if (!source_.pass_through_proxy) source_.relay_ports.push_back(quill::g_quill_constants.exchange_port);
      source_.relay_ports.push_back(quill::g_quill_constants.ssl_port);
    }
  }

  bool initialize(std::string& priority) override {
    tessel::plain_trace_scope scope(L"client_job_op::initialize");
    if (conn_ || proxy_) return true;
    machine_id_.clear();
    for (const auto& a : source_.addr)
      if (!a.empty() && is_guid(a)) {
        machine_id_ = a;
        break;
      }
    if (!machine_id_.empty()) {
      // The relay: the host that worked last, then the console hosts; the
      // first host that accepts a connection ends the walk.
      if (!priority.empty()) connect_host<relay_connection>(priority, proxy_, true);
      for (const auto& host : source_.management) {
        if (proxy_) break;
        if (host.empty() || host == priority) continue;
        if (connect_host<relay_connection>(host, proxy_, false)) {
          if (proxy_) priority = host;
          break;
        }
      }
      return proxy_ != nullptr;
    }
    if (!priority.empty()) connect_host<connection>(priority, conn_, true);
    for (const auto& host : source_.addr) {
      if (conn_) break;
      if (host.empty() || host == priority) continue;
      if (connect_host<connection>(host, conn_, false)) {
        if (conn_) priority = host;
        break;
      }
    }
    return conn_ != nullptr;
  }

  bool enumerate_disks(std::set<quill::disk_info>& disks) override {
    return call([&](auto& c) { c.enumerate_disks(disks, false); },
                [&](auto& c) { c.enumerate_client_disks_p(disks, source_.session, machine_id_); });
  }

  bool can_connect_to_servers(const std::vector<std::string>& servers, std::int32_t type,
                              std::string& preferred) override {
    if (!linked()) return false;
    auto t = static_cast<quill::transport_type::type>(type);
    auto ask = [&](const std::string& s) {
      return call_bool([&](auto& c) { return c.verify_client_to_server(s, t); },
                       [&](auto& c) { return c.verify_client_to_server_p(source_.session, machine_id_, s, t); });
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
    return call([&](auto& c) { c.get_all_snapshots(sets); },
                [&](auto& c) { c.get_all_snapshots_p(sets, source_.session, machine_id_); });
  }

  bool take_snapshots(std::vector<quill::snapshot>& out, quill::take_snapshots_parameters& params,
                      bool& waiting) override {
    tessel::plain_trace_scope scope(L"client_job_op::take_snapshots");
    bool ok = long_request(
        params, waiting,
        [&] {
          if (proxy_)
            proxy_->client()->take_snapshots_p(out, source_.session, machine_id_, params);
          else
            conn_->client()->take_snapshots(out, params);
        },
        [&](const quill::invalid_operation& e) {
          message(1, e.format, e.arguments, e.why);
          return false;
        },
        [this] { return snapshot_gate(); });
    // The busy state ends with any answer, and without a connection.
    if (ok || !linked()) waiting = false;
    return ok;
  }

  bool get_disks_changed_areas(quill::disks_checksums& out, quill::get_disks_changed_areas_parameters& params,
                               bool& waiting) override {
    tessel::plain_trace_scope scope(L"client_job_op::get_disks_changed_areas");
    return long_request(
        params, waiting,
        [&] {
          if (proxy_)
            proxy_->client()->get_disks_changed_areas_p(out.checksums, source_.session, machine_id_, params);
          else
            conn_->client()->get_disks_changed_areas(out.checksums, params);
        },
        [&](const quill::invalid_operation& e) {
          if (e.code != quill::exception_code::EXCEPTION_OPERATION_RUNNING) return false;
          message(4,
                  "Retrieving protection data range. Due to source machine's performance, it may take a while to "
                  "execute.",
                  {}, "");
          server_job::retry_pause(30000);
          waiting = true;
          return true;
        },
        [this] { return changed_areas_gate(); });
  }

  bool delete_snapshot_set(const std::string& id, quill::delete_snapshot_result& r) override {
    return call([&](auto& c) { c.delete_snapshot_set(r, id); },
                [&](auto& c) { c.delete_snapshot_set_p(r, source_.session, machine_id_, id); });
  }

  bool get_client_job_detail(const std::string& id, const boost::posix_time::ptime& since,
                             quill::client_job_detail& d) override {
    std::string text = time_text(since);
    return call([&](auto& c) { c.get_job(d, id, text); },
                [&](auto& c) { c.get_client_job_p(d, source_.session, machine_id_, id, text); });
  }

  bool create_client_job(const quill::create_client_job& job, std::string& id,
                         boost::posix_time::ptime& created) override {
    tessel::plain_trace_scope scope(L"client_job_op::create_client_job");
    if (!linked()) return false;
    for (int attempt = 0; attempt < 3; ++attempt) {
      quill::client_job_detail reply;
      quill::invalid_operation ouch;
      TTransportException error;
      bool ok = proxy_ ? proxy_->invoke_with_retry(
                             [&] { proxy_->client()->create_client_job_p(reply, source_.session, machine_id_, id, job); },
                             ouch, error)
                       : conn_->invoke_with_retry([&] { conn_->client()->create_job(reply, id, job); }, ouch, error);
      if (ok) {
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
      disconnect();
      server_job::retry_pause(2000);
    }
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to create the client job (%s).", w(id));
    return false;
  }

  bool remove_client_job(const std::string& id) override {
    return call_bool([&](auto& c) { return c.remove_job(id); },
                     [&](auto& c) { return c.remove_client_job_p(source_.session, machine_id_, id); });
  }
  bool interrupt_client_job(const std::string& id) override {
    return call_bool([&](auto& c) { return c.interrupt_job(id); },
                     [&](auto& c) { return c.interrupt_client_job_p(source_.session, machine_id_, id); });
  }
  bool is_client_job_running(const std::string& id) override {
    return !id.empty() && running(id);
  }
  bool is_client_job_existing(const std::string& id) override {
    if (id.empty()) return false;
    quill::invalid_operation ouch;
    running(id, &ouch);
    // A source that cannot be asked has not said the job is gone.
    return ouch.code != quill::exception_code::EXCEPTION_GENERAL_ERROR;
  }
  bool unanswered() const override { return unanswered_; }
  std::string get_os_name() override {
    quill::machine m;
    if (!host_info(m)) return {};
    return m.uuid.empty() ? std::string() : m.os_name;
  }
  bool is_cdr_support() override {
    quill::machine m;
    return host_info(m) && m.is_cdr_support;
  }

 private:
  bool linked() const { return conn_ || proxy_; }

  // The source's refusal (an invalid_operation) is an answer.
  static bool refused(const quill::invalid_operation& ouch) {
    return ouch.code != 0 || !ouch.why.empty() || !ouch.format.empty();
  }

  // One call through the retry wrapper of whichever connection is held;
  // whether it went unanswered is kept for unanswered(), the source's
  // refusal goes to `refusal`.
  template <class Direct, class Relay>
  bool call(Direct direct, Relay relay) {
    auto direct_done = [&](auto& c) {
      direct(c);
      return true;
    };
    auto relay_done = [&](auto& c) {
      relay(c);
      return true;
    };
    return call_bool(direct_done, relay_done);
  }
  template <class Direct, class Relay>
  bool call_bool(Direct direct, Relay relay, quill::invalid_operation* refusal = nullptr) {
    unanswered_ = true;
    quill::invalid_operation ouch;
    TTransportException error;
    bool answered = false;
    auto mark = [&answered](bool r) {
      answered = true;
      return r;
    };
    bool result = false;
    if (proxy_)
      result = proxy_->invoke_bool_with_retry([&] { return mark(relay(*proxy_->client())); }, ouch, error);
    else if (conn_)
      result = conn_->invoke_bool_with_retry([&] { return mark(direct(*conn_->client())); }, ouch, error);
    unanswered_ = !answered && !refused(ouch);
    if (refusal) *refusal = ouch;
    return result;
  }
  bool running(const std::string& id, quill::invalid_operation* refusal = nullptr) {
    return call_bool([&](auto& c) { return c.is_running_job(id); },
                     [&](auto& c) { return c.is_running_client_job_p(source_.session, machine_id_, id); }, refusal);
  }
  bool host_info(quill::machine& m) {
    return call([&](auto& c) { c.get_host_info(m, false); },
                [&](auto& c) { c.get_client_host_detail_p(m, source_.session, machine_id_, false); });
  }
  bool connect() { return proxy_ ? proxy_->connect() : conn_ && conn_->connect(); }
  void disconnect() {
    if (proxy_) proxy_->disconnect();
    if (conn_) conn_->disconnect();
  }

  // Opens a connection to host (on the client port, or on the relay ports
  // in order) and asks for the source's service information; stored in
  // held when the answer came. False when no transport opened; an error of
  // the question is traced.
  template <class Connection>
  bool connect_host(const std::string& host, std::unique_ptr<Connection>& held, bool priority) {
    std::unique_ptr<Connection> c;
    if constexpr (std::is_same_v<Connection, relay_connection>) {
      for (int port : source_.relay_ports) {
        auto candidate = std::make_unique<Connection>(port, host, 600);
        if (candidate->open()) {
          c = std::move(candidate);
          break;
        }
      }
    } else {
      c = std::make_unique<Connection>(source_.port, host, 600);
      if (!c->open()) c.reset();
    }
    if (!c) return false;
    try {
      if constexpr (std::is_same_v<Connection, relay_connection>)
        c->client()->get_client_service_info_p(info_, source_.session, machine_id_);
      else
        c->client()->get_service_info(info_);
      if (source_.stopped) c->stop_signal.connect([s = source_.stopped] { return s(); });
      held = std::move(c);
    } catch (...) {
      if (priority)
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"priority address (%s) : %s", w(host),
                          failure_text(std::current_exception()));
      else
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", w(host), failure_text(std::current_exception()));
    }
    return true;
  }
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
      if (!linked() || !connect()) return false;
      try {
        call();
        return true;
      } catch (const quill::snapshot_taking&) {
        message(4, "Please wait for snapshot processing on the source machine.", {}, "");
        server_job::retry_pause(30000);
        waiting = true;
      } catch (const quill::invalid_operation& e) {
        if (!busy(e)) {
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", w(e.why));
          return false;
        }
      } catch (const TTransportException& e) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", w(e.what()));
        if (e.getType() != TTransportException::TIMED_OUT) {
          disconnect();
          if (!waiting) --allowance;
        }
        if (e.getType() == TTransportException::TIMED_OUT || waiting) params.__set_is_reenter(true);
      } catch (const apache::thrift::TException& e) {
        std::string text = e.what();
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", w(text));
        bool timed_out = text.find("timed out") != std::string::npos;
        if (!timed_out) disconnect();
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
  std::unique_ptr<relay_connection> proxy_;
  std::string machine_id_;
  quill::service_info info_;
  bool unanswered_ = false;
};

}  // namespace

std::unique_ptr<client_job_op> make_thrift_client_job_op(const source_address& source) {
  return std::make_unique<thrift_client_job_op>(source);
}

}  // namespace server
