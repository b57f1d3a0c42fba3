#include "server/recovery/recovery_job.hpp"

#include <boost/thread/locks.hpp>
#include <filesystem>
#include <fstream>
#include <limits>

#include "common/services/xray_archive.hpp"
#include "platform/clock.hpp"
#include "server/cloud/cloud_op.hpp"
#include "server/jobs/job_factory.hpp"
#include "server/jobs/script_fetch.hpp"
#include "server/jobs/time_text.hpp"
#include "server/recovery/disk_convert.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"
#include "tessel/windows/process.hpp"
#include "tessel/windows/protected_data.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using boost::posix_time::ptime;
using tessel::windows::auto_lock;

namespace {

constexpr const wchar_t* settings_key = L"Software\\Orvane";

// The credentials of the detail's target kind, each as a reference.
template <typename F>
void each_credential(quill::recovery_job_create_detail& d, F f) {
  switch (d.detect_type) {
    case quill::detect_type::AZURE_BLOB:
      f(d.options.azure.storage_connection_string);
      break;
    case quill::detect_type::VMWARE_VADP:
      f(d.options.vmware.conn.username);
      f(d.options.vmware.conn.password);
      break;
    case quill::detect_type::CEPH_DISK:
      f(d.options.ceph.username);
      f(d.options.ceph.password);
      break;
    default:
      break;
  }
}

// Every pair of backslashes becomes one, scanning from the left.
std::string collapse_backslashes(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    out += text[i];
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == '\\') ++i;
  }
  return out;
}

bool is_ceph_iscsi_or_file(const quill::recovery_job_create_detail& d) {
  return d.detect_type == quill::detect_type::CEPH_DISK &&
         (d.options.ceph.type == quill::ceph_access_type::ISCSI ||
          d.options.ceph.type == quill::ceph_access_type::FILEMODE);
}

std::wstring without_extension(const std::wstring& config_path) {
  fs::path p(platform::host_path(config_path));
  p.replace_extension();
  return platform::wide_name(p);
}

}  // namespace

void register_recovery_kind() {
  server_job_factory::register_kind(
      quill::job_type::recovery_job, L".prv",
      [](job_owner* owner, const std::string& id, const quill::create_job_detail& detail) {
        return std::make_shared<recovery_job>(owner, id, detail);
      },
      &server_job_ex<quill::recovery_job_create_detail>::dump);
}

recovery_job::recovery_job(job_owner* owner, const std::string& job_id, const quill::create_job_detail& detail)
    : server_job_ex(owner, job_id, detail, L".prv") {
  const std::wstring base = without_extension(config_path);
  journal_file = base + L".journal";
  pre_script_file = base + L".pre";
  post_script_file = base + L".post";
}

recovery_job::~recovery_job() { stop_status_updater(); }

void recovery_job::set_system_facts(const system_facts& f) {
  std::lock_guard g(facts_lock);
  facts = f;
}

recovery_job::system_facts recovery_job::get_system_facts() const {
  std::lock_guard g(facts_lock);
  return facts;
}

bool recovery_job::save_job_status() {
  boost::property_tree::ptree tree;
  {
    std::lock_guard g(facts_lock);
    tree.put("boot", facts.boot);
    tree.put("platform", facts.platform);
    tree.put("arch", facts.arch);
    tree.put("name", facts.name);
    tree.put("vm", tessel::to_utf8(vm));
    tree.put("windows_update", facts.windows_update);
  }
  return save_status(tree);
}

bool recovery_job::load_job_status(const std::wstring& path) {
  boost::property_tree::ptree tree;
  if (!load_status(path, tree)) return false;
  // Every key must be there: a missing one raises to the caller.
  system_facts f;
  std::wstring v = tessel::from_utf8(tree.get<std::string>("vm"));
  f.boot = tree.get<std::string>("boot");
  f.platform = tree.get<std::string>("platform");
  f.arch = tree.get<std::string>("arch");
  f.name = tree.get<std::string>("name");
  f.windows_update = tree.get<bool>("windows_update");
  std::lock_guard g(facts_lock);
  facts = f;
  vm = v;
  return true;
}

bool recovery_job::load_config(const std::wstring& path) {
  quill::recovery_job_create_detail d;
  if (!server_job_ex::load_config(path, d)) return false;
  try {
    each_credential(d, [](std::string& s) {
      if (!s.empty()) s = tessel::windows::unprotect_text(s);
    });
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
  std::lock_guard g(member_lock);
  kind_detail = d;
  return true;
}

void recovery_job::set_gpt_to_mbr() {
  std::lock_guard g(member_lock);
  kind_detail.__set_gpt_to_mbr(true);
}

void recovery_job::get_job_detail(quill::job_detail& detail, const ptime& since) {
  auto_lock l(status_lock);
  quill::recovery_job_detail v;
  const std::int32_t st = state;
  system_facts f = get_system_facts();
  v.id = server_job_id;
  v.state = static_cast<quill::job_state::type>(st & ~error_bit);
  v.created_time = time_text(get_created_time());
  v.updated_time = time_text(tessel::universal_time_now());
  v.histories = get_histories(since);
  {
    std::lock_guard g(member_lock);
    v.replica_id = kind_detail.replica_id;
  }
  v.boot_disk = f.boot;
  v.is_error = (st & error_bit) != 0;
  v.os_name = f.platform;
  if (!f.arch.empty()) {
    std::string lowered = f.arch;
    tessel::to_lower(lowered);
    {
      std::lock_guard g(facts_lock);
      facts.arch = lowered;
    }
    v.architecture = lowered == "x86" ? quill::architecture_type::X86 : quill::architecture_type::X64;
  }
  v.host_name = f.name;
  {
    std::lock_guard g(facts_lock);
    v.virtual_machine_id = tessel::to_utf8(vm);
  }
  v.is_windows_update = f.windows_update;
  v.__set_port(port);
  detail.__set_v(v);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit.", std::wstring(L"recovery_job::get_job_detail"));
}

bool recovery_job::refresh_create_detail() {
  auto link = get_mgmt_op();
  if (!link) return false;
  bool missing = false;
  {
    std::unique_lock<management_link> lk(*link);
    int attempts_left = 4;
    while (!canceled && attempts_left > 0) {
      --attempts_left;
      try {
        if (link->open() && link->connect()) {
          {
            std::lock_guard g(member_lock);
            mgmt_addr = link->get_host();
          }
          quill::recovery_job_create_detail d;
          link->client().get_recovery_job_create_detail(d, machine_id, server_job_id);
          if (d.options.__isset.virtual_disk || !d.options.virtual_disk.path.empty())
            d.options.virtual_disk.path = collapse_backslashes(d.options.virtual_disk.path);
          std::lock_guard g(member_lock);
          kind_detail = d;
          return true;
        }
      } catch (const quill::job_not_found&) {
        missing = true;
        break;
      } catch (const apache::thrift::transport::TTransportException& e) {
        const std::int32_t delay = link->retry_after_seconds(e);
        if (delay >= 0) {
          tessel::trace_log(attempts_left > 0 ? tessel::TRACE_LOG_LEVEL_ENTRY : tessel::TRACE_LOG_LEVEL_ERROR, L"%s",
                            tessel::from_utf8(e.what()));
          wait_while_running(delay);
          continue;
        }
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Exceptioin: %s", tessel::from_utf8(e.what()));
        link->disconnect();
      } catch (const apache::thrift::TException& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Exceptioin: %s", tessel::from_utf8(e.what()));
        link->disconnect();
      }
      if (attempts_left > 0 && !canceled) platform::current_clock().sleep_ms(5000);
    }
  }
  if (missing) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job %s was missing and will be removed later.", get_id());
    if (owner) {
      try {
        owner->remove_job(server_job_id, quill::job_type::recovery_job);
      } catch (const std::exception& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", get_id(), tessel::from_utf8(e.what()));
      }
    }
  }
  return false;
}

void recovery_job::upload_xray() {
  std::string xray;
  try {
    xray = quill::xray_archive();
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
  }
  auto link = get_mgmt_op();
  if (!link) return;
  std::unique_lock<management_link> lk(*link);
  for (int attempt = 0; attempt < 10 && !canceled; ++attempt) {
    try {
      if (link->open() && link->connect()) {
        {
          std::lock_guard g(member_lock);
          mgmt_addr = link->get_host();
        }
        link->client().upload_debug_info(machine_id, server_job_id, xray);
        return;
      }
    } catch (const apache::thrift::transport::TTransportException& e) {
      const std::int32_t delay = link->retry_after_seconds(e);
      if (delay >= 0) {
        tessel::trace_log(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s", tessel::from_utf8(e.what()));
        wait_while_running(delay);
        continue;
      }
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"TExceptioin: %s", tessel::from_utf8(e.what()));
      link->disconnect();
    } catch (const apache::thrift::TException& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"TExceptioin: %s", tessel::from_utf8(e.what()));
      link->disconnect();
    }
    if (!canceled) platform::current_clock().sleep_ms(5000);
  }
}

bool recovery_job::download_scripts() {
  quill::recovery_job_create_detail d;
  {
    std::lock_guard g(member_lock);
    d = kind_detail;
  }
  std::error_code ec;
  if (d.pre_scripts.empty()) {
    fs::remove(platform::host_path(pre_script_file), ec);
  } else if (!fs::exists(platform::host_path(pre_script_file), ec)) {
    scripts::download_first(d.pre_scripts, pre_script_file, L"pre-script");
  }
  if (d.post_scripts.empty()) {
    fs::remove(platform::host_path(post_script_file), ec);
  } else if (!fs::exists(platform::host_path(post_script_file), ec)) {
    if (d.os_type == quill::os_type::LINUX_OS) {
      // The converted system fetches them itself: the addresses, one a line.
      std::ofstream out(platform::host_path(post_script_file), std::ios::binary | std::ios::trunc);
      for (const auto& address : d.post_scripts)
        if (!address.empty()) out << address << '\n';
    } else {
      scripts::download_first(d.post_scripts, post_script_file, L"post-script");
    }
  }
  try {
    each_credential(d, [](std::string& s) {
      if (!s.empty()) s = tessel::windows::protect_text(s);
    });
  } catch (const std::exception& e) {
    // A credential that cannot be protected is not stored in clear.
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
    return false;
  }
  return save_config(d);
}

void recovery_job::run_script() {
  scripts::run_outcome outcome = scripts::run_archive(pre_script_file);
  if (outcome.result != scripts::run_result::not_run)
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Pre script return (%s)", outcome.output);
}

void recovery_job::clear_davroot_folder() {
  if (!tessel::windows::is_winpe()) return;
  try {
    const std::wstring root = tessel::windows::get_environment_variable(L"DAVROOT");
    if (root.empty()) return;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(platform::host_path(root), ec)) {
      std::error_code ignored;
      if (!entry.is_directory(ignored)) fs::remove(entry.path(), ignored);
    }
  } catch (...) {
  }
}

void recovery_job::set_recovery_image_ready() {
  tessel::windows::registry key(tessel::windows::registry::create);
  if (key.open(settings_key)) key[L"RecoveryImageReady"] = static_cast<std::uint32_t>(1);
}

void recovery_job::restart_environment() {
  const std::wstring line =
      tessel::windows::process::make_command_line(tessel::windows::get_system_tool(L"wpeutil.exe"), {L"reboot"});
  for (int round = 0; round < restart_rounds; ++round) {
    tessel::windows::process::run_logged(line, std::numeric_limits<std::uint64_t>::max());
    tessel::windows::shutdown_system(L"");
    // An interruptible pause.
    for (std::uint32_t waited = 0; waited < restart_pause_ms && !is_stopped(); waited += 1000)
      platform::current_clock().sleep_ms(1000);
  }
}

void recovery_job::fail() {
  state |= error_bit;
  save_job_status();
}

std::shared_ptr<clouds::cloud_op> recovery_job::get_cloud(const std::string& cloud_uuid) {
  if (cloud_uuid.empty()) return nullptr;
  auto link = get_mgmt_op();
  return link ? clouds::cloud_op::get(*link, cloud_uuid) : nullptr;
}

bool recovery_job::skip_conversion(const quill::recovery_job_create_detail& d, std::shared_ptr<disk_recovery> recovery) {
  bool skip = d.skip_system_injection;
  std::error_code ec;
  if (!skip) skip = fs::exists(platform::host_path(tessel::windows::get_module_folder()) / "skip_system_injection", ec);
  if (!skip) {
    tessel::windows::registry key(tessel::windows::registry::read_only);
    if (key.open(settings_key)) {
      auto& v = key[L"SkipSystemInjection"];
      if (v.exists()) skip = v.to_dword() != 0;
    }
  }
  if (d.target == quill::target_type::VMWARE) {
    // Only the settings decide for this target; an interrupt cleans the
    // disks up at once.
    std::weak_ptr<disk_recovery> weak = recovery;
    interrupt_signal.connect([weak] {
      if (auto r = weak.lock()) r->cleanup();
    });
  } else {
    if (d.detect_type == quill::detect_type::CLOUD_DISK || is_ceph_iscsi_or_file(d)) skip = true;
  }
  return skip;
}

void recovery_job::execute() {
  tessel::plain_trace_scope scope(L"recovery_job::execute");
  const std::int32_t st = state;
  if ((st & quill::job_state::job_state_finished) || (st & error_bit) || canceled || removing || interrupted) {
    if (!removing) refresh_create_detail();
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit.", std::wstring(L"recovery_job::execute"));
    return;
  }
  start_status_updater();
  state &= ~error_bit;
  clear_davroot_folder();
  initialized = refresh_create_detail();
  download_scripts();
  if (state == quill::job_state::job_state_none) {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Initializing a provision job (%s).", get_id());
    record_message(0, "Initializing provision process.");
  } else {
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Re-initializing a provision job (%s).", get_id());
  }
  quill::recovery_job_create_detail d;
  {
    std::lock_guard g(member_lock);
    d = kind_detail;
  }
  if (!initialized) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Unable to retrieve provisioning process details from management server.");
    fail();
  } else if (d.lun_mapping.empty() && d.detect_type != quill::detect_type::CLOUD_DISK) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Provision job (%s) lun mapping is empty.", get_id());
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to access job devices.");
  } else {
    try {
      {
        std::lock_guard g(member_lock);
        latest_leave_time = ptime();
        latest_enter_time = tessel::universal_time_now();
      }
      tessel::windows::com_init com;
      tessel::windows::enable_privilege(L"SeSystemEnvironmentPrivilege");
      std::shared_ptr<disk_recovery> recovery = disk_recovery::create(*this, d);
      if (!recovery) {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Invalid process specifications.");
        fail();
      } else {
        const bool skip = skip_conversion(d, recovery);
        if (!recovery->open()) {
          recovery->cleanup();
          if (!is_ceph_iscsi_or_file(d)) record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to access job devices.");
          fail();
        } else if (skip) {
          if (d.detect_type != quill::detect_type::CEPH_DISK && d.detect_type != quill::detect_type::CLOUD_DISK)
            record_message(0, "System conversion skipped.");
          recovery->finish(std::string());
          run_script();
          state = quill::job_state::job_state_finished;
          save_job_status();
          update();
          if (tessel::windows::is_winpe()) {
            set_recovery_image_ready();
            if (d.reboot_winpe) {
              if (d.is_enable_debug_on_successful) upload_xray();
              restart_environment();
            }
          }
        } else {
          state = quill::job_state::job_state_initialed;
          save_job_status();
          auto converter = disk_convert::create(*this, d, recovery);
          bool converted = false;
          if (!converter) {
            record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to convert system.");
          } else if (!converter->locate()) {
            record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Failed to convert system.");
          } else {
            converted = converter->convert();
          }
          if (!converted) {
            // The disks are left as open found them.
            fail();
            recovery->cleanup();
            update();
            if (tessel::windows::is_winpe()) upload_xray();
          } else {
            record_message(0, "System converted.");
            recovery->finish(get_system_facts().boot);
            state = quill::job_state::job_state_converted;
            save_job_status();
            run_script();
            update();
            if (tessel::windows::is_winpe()) {
              set_recovery_image_ready();
              if (d.is_enable_debug_on_successful) upload_xray();
            }
            state = quill::job_state::job_state_finished;
            save_job_status();
            update();
            if (d.reboot_winpe && tessel::windows::is_winpe()) restart_environment();
          }
        }
      }
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", get_id(), tessel::from_utf8(e.what()));
    } catch (...) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s : %s", get_id(), std::wstring(L"Unknown exception"));
    }
  }
  if (interrupted) record_message(tessel::TRACE_LOG_LEVEL_WARNING, "Provisioning process aborted.");
  {
    std::lock_guard g(member_lock);
    latest_leave_time = tessel::universal_time_now();
  }
  save_job_status();
  update();
  stop_status_updater();
  interrupt_signal.disconnect_all_slots();
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit.", std::wstring(L"recovery_job::execute"));
}

void recovery_job::interrupt() {
  interrupted = true;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) Job interrupted.", get_id());
  if (!(state & quill::job_state::job_state_finished) && !canceled) {
    interrupt_signal();
    boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
    if (lk.owns_lock()) save_job_status();
  }
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ENTRY, L"%s - Exit.", std::wstring(L"recovery_job::interrupt"));
}

void recovery_job::remove() {
  interrupted = true;
  removing = true;
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Removing job : %s", get_id());
  boost::unique_lock<boost::recursive_mutex> lk(run_lock, boost::try_to_lock);
  if (!lk.owns_lock()) return;
  remove_all_side_files();
  std::error_code ec;
  for (const auto* f : {&journal_file, &pre_script_file, &post_script_file}) fs::remove(platform::host_path(*f), ec);
  removed_files = true;
}

}  // namespace server
