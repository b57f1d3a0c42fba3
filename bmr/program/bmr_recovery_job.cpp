#include "bmr/program/bmr_recovery_job.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "common/conversion/identity.hpp"
#include "common/webdav/http_client.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/process.hpp"
#include "platform/host_path.hpp"

namespace bmr {

using tessel::from_utf8;
using tessel::to_utf8;
using tessel::trace_log;
namespace quill = cloud::quill;

namespace {

// Bodies share the trace log's redirection and the script files.
std::mutex body_lock;

constexpr std::uint64_t gpt_to_mbr_limit = 2'199'023'255'040ull;  // (2^32 - 1) * 512

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return {};
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void remove_file(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::remove(p, ec);
}

boost::posix_time::ptime clock_now() {
  const auto t = platform::current_clock().utc_now();
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::microseconds(us);
}

// The back-end of this machine; where none of the platform's management
// back-ends can be had, the disks as device controls list them.
std::shared_ptr<tessel::windows::storage> local_storage() {
  try {
    if (auto s = tessel::windows::storage::get(L"", L"", L"")) return s;
  } catch (const std::exception& e) {
    trace_log(2, L"The storage back-end is not available (%S); the disks are listed directly.", e.what());
  }
  return tessel::windows::storage::get_local();
}

std::wstring exception_text(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const boost::exception& x) {
    return from_utf8(boost::diagnostic_information(x));
  } catch (const std::exception& x) {
    return from_utf8(x.what());
  } catch (...) {
  }
  return L"Unknown exception";
}

}  // namespace

std::string simple_time_text(const boost::posix_time::ptime& t) {
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const auto d = t.date();
  const auto tod = t.time_of_day();
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%s-%02d %02d:%02d:%02d", static_cast<int>(d.year()),
                months[d.month().as_number() - 1], static_cast<int>(d.day()), static_cast<int>(tod.hours()),
                static_cast<int>(tod.minutes()), static_cast<int>(tod.seconds()));
  std::string out = text;
  const long long us = tod.fractional_seconds() * 1'000'000 / boost::posix_time::time_duration::ticks_per_second();
  if (us != 0) {
    std::snprintf(text, sizeof text, ".%06lld", us);
    out += text;
  }
  return out;
}

std::filesystem::path bmr_recovery_job::pre_script_path() { return platform::program_folder() / "pre-script"; }
std::filesystem::path bmr_recovery_job::post_script_path() { return platform::program_folder() / "post-script"; }

bmr_recovery_job::bmr_recovery_job(const quill::recovery_job_create_detail& detail, converter_factory converters,
                                   storage_provider storage)
    : tessel::job(from_utf8(detail.replica_id), L"00000000-0000-0000-0000-000000000000"),
      detail_(detail),
      converters_(std::move(converters)),
      storage_provider_(storage ? std::move(storage) : local_storage) {}

bmr_recovery_job::~bmr_recovery_job() = default;

void bmr_recovery_job::set_state(quill::job_state::type state) {
  std::lock_guard<std::mutex> g(lock_);
  result_.state = state;
}

void bmr_recovery_job::add_history(std::int32_t level, const std::string& message) {
  if (message.empty()) return;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!history_.empty() && history_.back()->description == message) return;
    auto r = std::make_shared<history_record>();
    r->time = r->time2 = r->time3 = clock_now();
    r->code = level;
    r->description = r->format = message;
    r->is_display = true;
    r->uptime = platform::current_clock().tick_ms() / 1000;
    history_.push_back(std::move(r));
    while (history_.size() > max_history) history_.erase(history_.begin());
  }
  if (tessel::trace_log_enabled(level)) trace_log(level, L"(%s)%s", id.c_str(), from_utf8(message).c_str());
  // Each entry costs the job a second; the wait is outside the job's lock,
  // so that a result request (which holds the handler's lock) never waits
  // on it.
  platform::current_clock().sleep_ms(1000);
}

quill::bmr_recovery_job_result bmr_recovery_job::make_recovery_job_result() {
  std::lock_guard<std::mutex> g(lock_);
  quill::bmr_recovery_job_result out = result_;
  for (const auto& r : history_) {
    quill::job_history h;
    h.time = simple_time_text(r->time);
    h.code = r->code;
    h.description = r->description;
    h.format = r->format;
    h.arguments = r->arguments;
    h.is_display = r->is_display;
    bool seen = false;
    for (const auto& e : out.histories) seen = seen || (e.time == h.time && e.description == h.description);
    if (!seen) out.histories.push_back(std::move(h));
  }
  if (running_) out.logs = read_whole(recovery_log_);
  else out.logs = final_log_;
  return out;
}

convert::conversion_options bmr_recovery_job::make_conversion_options() {
  convert::conversion_options o;
  o.sectors_per_track = 63;
  o.tracks_per_cylinder = 255;
  o.sysvol_authoritative_restore = detail_.is_sysvol_authoritative_restore;
  o.enable_debug = detail_.is_enable_debug;
  o.disable_machine_password_change = detail_.is_disable_machine_password_change;
  o.force_normal_boot = detail_.is_force_normal_boot;
  o.skip_driver_injection = detail_.skip_driver_injection;
  o.remove_virtio_driver_before_injection = detail_.remove_virtio_driver_before_injection;
  o.disable_dism_driver_injection = detail_.disable_dism_driver_injection;
  if (detail_.detect_type != quill::detect_type::VIRTUAL_DISK) {
    o.callbacks = detail_.callbacks;
    o.callback_timeout = static_cast<std::uint32_t>(detail_.callback_timeout);
  }
  for (const auto& word : convert::vendor_service_words())
    for (const auto& s : convert::vendor_services(word)) o.service_start[s] = 4;
  auto all = [&](const wchar_t* word, std::uint32_t v) {
    for (const auto& s : convert::vendor_services(word)) o.service_start[s] = v;
  };
  auto xen_by_position = [&] {
    const auto& list = convert::vendor_services(L"XEN");
    for (std::size_t i = 0; i < list.size(); ++i) o.service_start[list[i]] = i < 5 ? 0 : i < 8 ? 2 : 3;
  };
  switch (detail_.target) {
    case quill::target_type::OPENSTACK:
    case quill::target_type::TENCENT:
    case quill::target_type::GCP:
      o.kind = convert::conversion_kind::openstack;
      break;
    case quill::target_type::XEN:
      o.kind = convert::conversion_kind::xen;
      xen_by_position();
      break;
    case quill::target_type::AWS:
      o.kind = convert::conversion_kind::aws;
      break;
    case quill::target_type::VMWARE:
      o.kind = convert::conversion_kind::vmware;
      all(L"VMWARE", 2);
      break;
    case quill::target_type::HYPERV:
      o.kind = convert::conversion_kind::hyperv;
      all(L"HyperV", 2);
      break;
    case quill::target_type::ALIYUN:
      o.kind = convert::conversion_kind::aliyun;
      xen_by_position();
      break;
    default:
      o.kind = convert::conversion_kind::any_to_any;
      break;
  }
  o.service_start[L"vminit"] = 4;
  auto networks = detail_.networks;
  if (networks.default_mtu.empty() && detail_.target == quill::target_type::OPENSTACK) networks.default_mtu = "1400";
  o.network_settings_json = serialize_to_string(networks);
  std::error_code ec;
  if (std::filesystem::exists(post_script_path(), ec)) o.post_script_path = post_script_path().string();
  if (!detail_.associated_id.empty() && (detail_.mode == quill::recovery_mode::MIGRATION_RECOVERY ||
                                         detail_.mode == quill::recovery_mode::DISASTER_RECOVERY))
    o.new_client_id = convert::unscramble_identity(detail_.associated_id, detail_.replica_id);
  return o;
}

bool bmr_recovery_job::gpt_to_mbr() {
  tessel::plain_trace_scope scope(L"bmr_recovery_job::gpt_to_mbr");
  if (!detail_.gpt_to_mbr || recovery_disk_->partition_style() != 2) return true;
  std::uint64_t end = 0;
  for (const auto& p : recovery_disk_->get_partitions()) end = std::max(end, p->offset() + p->size());
  if (end <= gpt_to_mbr_limit) {
    const bool ok = converter_->convert_gpt_to_mbr();
    if (!ok) add_history(1, "Unable to convert disk from GPT to MBR.");
    return ok;
  }
  add_history(1, "Unable to convert disk from GPT to MBR because disk size exceeds 2TB.");
  return false;
}

void bmr_recovery_job::download_post_script() {
  const auto file = post_script_path();
  std::error_code ec;
  if (std::filesystem::exists(file, ec)) return;
  for (const auto& url : detail_.post_scripts) {
    if (url.empty()) continue;
    long status = 0;
    CURLcode rc = CURLE_UNSUPPORTED_PROTOCOL;
    {
      std::ofstream out(file, std::ios::binary | std::ios::trunc);
      common::http_client client;
      // Only web addresses, verified when encrypted.
      client.set_web_only(true);
      if (out) rc = client.get(url, "", "", status, out);
    }
    if (rc == CURLE_OK && status == 200) {
      trace_log(-1, L"Successfully download the post-script file \"%s\"", from_utf8(common::redact_url(url)).c_str());
      return;
    }
    trace_log(1, L"Cannot download the post-script file \"%s\" (%d)", from_utf8(common::redact_url(url)).c_str(),
              static_cast<int>(status));
    remove_file(file);
  }
}

void bmr_recovery_job::run_pre_script() {
  const auto file = pre_script_path();
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return;
  std::filesystem::path folder;
  try {
    folder = platform::host_path(tessel::windows::get_temp_folder_name(L"tmp"));
    std::filesystem::create_directories(folder);
    auto archive = tessel::archive::unzip::open(file);
    if (!archive) throw std::runtime_error("The pre-script package is no zip archive.");
    std::vector<std::filesystem::path> paths;
    if (!archive->extract_all(folder, paths)) throw std::runtime_error("The pre-script package cannot be extracted.");
    if (std::filesystem::exists(folder / "run.cmd", ec)) {
      const auto result = tessel::windows::process::run_logged(
          tessel::windows::process::quote_argument(platform::wide_name(folder / "run.cmd")), UINT64_MAX);
      trace_log(-1, L"Pre script return (%s)", result.output.c_str());
    }
  } catch (...) {
    trace_log(1, L"%s", exception_text(std::current_exception()).c_str());
  }
  if (!folder.empty()) std::filesystem::remove_all(folder, ec);
}

bool bmr_recovery_job::run_body() {
  storage_ = storage_provider_();
  if (!storage_) throw std::runtime_error("The storage of this machine cannot be had.");
  const auto disks = storage_->get_disks();
  const std::wstring system_letter = platform::disks::system_drive();
  std::vector<tessel::windows::storage::disk_ptr> candidates;
  if (!system_letter.empty()) {
    const wchar_t letter = static_cast<wchar_t>(std::towupper(system_letter[0]));
    for (const auto& d : disks) {
      bool holds_pe = false;
      if (d->is_boot())
        for (const auto& p : d->get_partitions()) {
          const auto l = p->drive_letter();
          holds_pe = holds_pe || (!l.empty() && static_cast<wchar_t>(std::towupper(l[0])) == letter);
        }
      if (!holds_pe) candidates.push_back(d);
    }
  }
  if (candidates.empty()) {
    trace_log(1, L"Cannot find any recovery disk");
    return false;
  }
  converter_ = converters_();
  for (const auto& d : candidates) {
    trace_log(-1, L"recovery disk (%d)", static_cast<int>(d->number()));
    if (converter_->find_system(d->number())) {
      recovery_disk_ = d;
      break;
    }
    trace_log(2, L"Cannot find any system information from disk");
    try {
      d->offline();
    } catch (...) {
    }
  }
  if (!recovery_disk_) {
    add_history(1, "Failed to convert system.");
    return false;
  }
  download_post_script();
  set_state(quill::job_state::job_state_converting);
  if (!gpt_to_mbr()) return false;
  if (!converter_->convert(make_conversion_options())) {
    add_history(1, "Failed to convert system.");
    return false;
  }
  const bool update = converter_->update_pending();
  {
    std::lock_guard<std::mutex> g(lock_);
    result_.os_name = to_utf8(converter_->os_name());
    result_.architecture = to_utf8(converter_->architecture());
    result_.host_name = to_utf8(converter_->host_name());
    if (update) result_.is_windows_update = true;
  }
  if (update) add_history(0, "Expect longer booting time due to system undergoing Windows Update.");
  trace_log(-1, L"Start to offline disk.");
  const std::uint32_t number = recovery_disk_->number();
  auto disk = recovery_disk_;
  for (int tries = 0; !disk || !disk->is_offline(); ++tries) {
    if (tries == max_offline_tries) {
      trace_log(1, L"Unable to offline the system disk.");
      add_history(1, "Unable to offline the system disk.");
      return false;
    }
    if (disk) disk->offline();
    platform::current_clock().sleep_ms(2000);
    storage_->rescan();
    disk = storage_->get_disk(number);
  }
  trace_log(-1, L"System disk conversion completed.");
  add_history(0, "System converted.");
  run_pre_script();
  return true;
}

bool bmr_recovery_job::ended() {
  std::lock_guard<std::mutex> g(lock_);
  return !running_ && result_.state == quill::job_state::job_state_finished;
}

void bmr_recovery_job::execute() {
  std::lock_guard<std::mutex> one_body(body_lock);
  set_state(quill::job_state::job_state_initialed);
  const std::wstring saved_log = tessel::trace_log_get_file();
  std::filesystem::path log_folder = platform::host_path(saved_log).parent_path();
  if (saved_log.empty()) log_folder = platform::program_folder() / "logs";
  {
    std::lock_guard<std::mutex> g(lock_);
    recovery_log_ = log_folder / "recovery.log";
  }
  // What an earlier job left: its log and its scripts.
  remove_file(recovery_log_);
  remove_file(pre_script_path());
  remove_file(post_script_path());
  std::error_code ec;
  std::filesystem::create_directories(log_folder, ec);
  tessel::trace_log_set_file(platform::wide_name(recovery_log_));
  {
    std::lock_guard<std::mutex> g(lock_);
    running_ = true;
  }
  bool success = false;
  try {
    success = run_body();
  } catch (...) {
    trace_log(1, L"%s", exception_text(std::current_exception()).c_str());
    success = false;
  }
  tessel::trace_log_set_file(saved_log);
  std::lock_guard<std::mutex> g(lock_);
  result_.state = quill::job_state::job_state_finished;
  result_.is_error = !success;
  final_log_ = read_whole(recovery_log_);
  running_ = false;
}

}  // namespace bmr
