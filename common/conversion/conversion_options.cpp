#include "common/conversion/conversion_options.hpp"

#include <filesystem>
#include <functional>

#include "common/conversion/file_tree.hpp"
#include "common/conversion/identity.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/devices/hardware_device.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "tessel/windows/wmi.hpp"
#include "platform/host_path.hpp"

namespace convert {

namespace {

using namespace cloud::quill;
using tessel::windows::registry;

struct vendor_row {
  std::wstring word;
  std::vector<std::wstring> services;
};

// Built before the entry point runs; only read afterwards.
const std::vector<vendor_row> vendor_table = {
    {L"VMWARE", {L"VMTools", L"VMUpgradeHelper", L"VMUSBArbService"}},
    {L"HyperV", {L"vmicheartbeat", L"vmickvpexchange", L"vmicshutdown", L"vmictimesync", L"vmicvss"}},
    {L"IBM", {L"tier1slp", L"wmicimserver", L"cimlistener", L"dirserver", L"ibmsa", L"IBMTivoliCommonAgent0"}},
    {L"HP",
     {L"#CIMnotify", L"CqMgHost", L"CpqNicMgmt", L"CqMgServ", L"CqMgStor", L"CpqRcmc", L"sysdown", L"Cissesrv",
      L"SysMgmtHp", L"cpqvcagent", L"HPWMISTOR"}},
    {L"DELL",
     {L"Server Administrator", L"dcstor32", L"dcevt32", L"omsad", L"mr2kserv", L"#AeXAgentSrvHost",
      L"AltirisClientMsgDispatcher", L"ctdataloader", L"EventEngine", L"EventReceiver", L"AltirisReceiverService",
      L"atrshost", L"AeXSvc", L"AltirisServiceHoster", L"AltirisSupportService", L"MetricProvider",
      L"#AltirisAgentProvider", L"#AMTRedirectionService", L"AeXNSClient"}},
    {L"XEN",
     {L"xenbus", L"xendisk", L"xenfilt", L"xenvbd", L"xenbus_monitor", L"xenagent", L"xensvc", L"xeniface", L"xenvif",
      L"xennet", L"xenlite"}},
};

const std::vector<std::wstring> vendor_words = [] {
  std::vector<std::wstring> words;
  for (const auto& row : vendor_table) words.push_back(row.word);
  return words;
}();

std::wstring lower(std::wstring text) { return tessel::to_lower(text); }

bool same_word(const std::wstring& a, const std::wstring& b) { return lower(a) == lower(b); }

void run(conversion_options& o, const std::wstring& word) {
  for (const auto& s : vendor_services(word)) o.service_start[s] = 2;
}

void run_by_position(conversion_options& o, const std::wstring& word) {
  const auto& list = vendor_services(word);
  for (std::size_t i = 0; i < list.size(); ++i) o.service_start[list[i]] = i < 5 ? 0 : i < 8 ? 2 : 3;
}

void run_dell_style(conversion_options& o, const std::wstring& word) {
  for (const auto& s : vendor_services(word)) o.service_start[s] = !s.empty() && s[0] == L'#' ? 3 : 2;
}

void disable_all(conversion_options& o) {
  for (const auto& row : vendor_table)
    for (const auto& s : row.services) o.service_start[s] = 4;
}

bool contains(const std::wstring& text, const wchar_t* word) { return text.find(word) != std::wstring::npos; }

std::vector<scsi_adapter> local_scsi_adapters() {
  std::vector<scsi_adapter> adapters;
  for (const auto& d : tessel::windows::get_devices(L"", L"SCSIAdapter")) {
    if (!d) continue;
    adapters.push_back({d->description, d->hardware_ids, d->compatible_ids});
  }
  return adapters;
}

bool beside_program(const wchar_t* name) {
  std::error_code ec;
  return std::filesystem::exists(platform::host_path(tessel::windows::get_module_folder()) / platform::host_path(name), ec);
}

void geometry_of(std::uint32_t disk_number, conversion_options& o) {
  auto storage = tessel::windows::storage::get_local();
  if (!storage) return;
  auto disk = storage->get_disk(disk_number);
  if (!disk) return;
  o.sectors_per_track = disk->sectors_per_track();
  o.tracks_per_cylinder = disk->tracks_per_cylinder();
}

// The rows of a detection table: the first whose test holds decides.
struct detect_row {
  std::function<bool(const platform_facts&)> test;
  bool sets_kind;
  conversion_kind kind;
  std::function<void(conversion_options&)> services;
  bool mtu;
};

// Returns true when a row matched with the MTU default.
bool detect(const std::vector<detect_row>& rows, const platform_facts& f, conversion_options& o) {
  for (const auto& row : rows) {
    if (!row.test(f)) continue;
    if (row.sets_kind) o.kind = row.kind;
    if (row.services) row.services(o);
    return row.mtu;
  }
  return false;
}

std::function<bool(const platform_facts&)> maker(const wchar_t* word) {
  return [word](const platform_facts& f) { return contains(f.manufacturer, word); };
}

std::function<void(conversion_options&)> with(void (*how)(conversion_options&, const std::wstring&),
                                              const wchar_t* word) {
  return [how, word](conversion_options& o) { how(o, word); };
}

}  // namespace

const std::vector<std::wstring>& vendor_services(const std::wstring& word) {
  static const std::vector<std::wstring> none;
  for (const auto& row : vendor_table)
    if (same_word(row.word, word)) return row.services;
  return none;
}

const std::vector<std::wstring>& vendor_service_words() { return vendor_words; }

void options_from_job(recovery_job_create_detail& job, const platform_facts& facts, const std::wstring& post_script,
                      conversion_options& o) {
  o = conversion_options{};
  std::string mtu;
  o.sectors_per_track = 63;
  o.tracks_per_cylinder = 255;
  o.disable_machine_password_change = job.is_disable_machine_password_change;
  o.enable_debug = job.is_enable_debug;
  o.force_normal_boot = job.is_force_normal_boot;
  o.sysvol_authoritative_restore = job.is_sysvol_authoritative_restore;
  o.skip_driver_injection = job.skip_driver_injection;
  o.remove_virtio_driver_before_injection = job.remove_virtio_driver_before_injection;
  o.disable_dism_driver_injection = job.disable_dism_driver_injection;
  if (beside_program(L"force_remove_virtio_driver_before_injection"))
    o.remove_virtio_driver_before_injection = true;
  else if (beside_program(L"disable_dism_driver_injection"))
    o.disable_dism_driver_injection = true;
  if (job.detect_type != detect_type::VIRTUAL_DISK || facts.is_hyperv_host) {
    o.callbacks = job.callbacks;
    o.callback_timeout = static_cast<std::uint32_t>(job.callback_timeout);
  }
  const bool winpe = tessel::windows::is_winpe();
  if (winpe) geometry_of(facts.system_disk_number, o);

  o.kind = conversion_kind::any_to_any;
  disable_all(o);
  bool openstack_mtu = false;
  auto adapters = [winpe](conversion_options& x) {
    if (winpe) x.scsi_adapters = local_scsi_adapters();
  };
  if (job.target == target_type::AUTO) {
    std::vector<detect_row> auto_rows = {
        {[&job](const platform_facts& f) { return job.detect_type == detect_type::VIRTUAL_DISK && f.is_hyperv_host; },
         true, conversion_kind::hyperv, with(run, L"HyperV"), false},
        {maker(L"vmware"), true, conversion_kind::vmware,
         [&](conversion_options& x) {
           adapters(x);
           run(x, L"VMWARE");
         },
         false},
        {maker(L"microsoft"), true, conversion_kind::hyperv, with(run, L"HyperV"), false},
        {maker(L"ibm"), false, {}, with(run, L"IBM"), false},
        {maker(L"hewlett-packard"), false, {}, with(run, L"HP"), false},
        {maker(L"dell"), false, {}, with(run_dell_style, L"DELL"), false},
        {[](const platform_facts& f) { return contains(f.manufacturer, L"openstack") || contains(f.model, L"openstack"); },
         true, conversion_kind::openstack, {}, true},
        {maker(L"bochs"), true, conversion_kind::openstack, {}, false},
        {maker(L"sangfor"), true, conversion_kind::openstack, {}, false},
        {maker(L"tencent"), true, conversion_kind::openstack, {}, false},
        {maker(L"qemu"), true, conversion_kind::qemu, {}, false},
        {maker(L"alibaba"), true, conversion_kind::aliyun, {}, false},
        {[](const platform_facts& f) { return contains(f.manufacturer, L"smdbmds") && contains(f.model, L"kvm"); },
         true, conversion_kind::openstack, {}, false},
        {maker(L"google"), true, conversion_kind::openstack, {}, false},
        {[](const platform_facts& f) { return contains(f.manufacturer, L"amazon") || contains(f.bios_version, L"amazon"); },
         true, conversion_kind::aws, with(run_by_position, L"XEN"), false},
        {maker(L"xen"), true, conversion_kind::xen, with(run_by_position, L"XEN"), false},
        {[](const platform_facts& f) { return contains(f.model, L"kvm"); }, true, conversion_kind::openstack, {}, false},
    };
    openstack_mtu = detect(auto_rows, facts, o);
  } else {
    switch (job.target) {
      case target_type::OPENSTACK:
        o.kind = conversion_kind::openstack;
        openstack_mtu = true;
        break;
      case target_type::XEN:
        o.kind = conversion_kind::xen;
        run_by_position(o, L"XEN");
        break;
      case target_type::AWS:
        o.kind = conversion_kind::aws;
        break;
      case target_type::ALIYUN:
        o.kind = conversion_kind::aliyun;
        break;
      case target_type::VMWARE:
        o.kind = conversion_kind::vmware;
        run(o, L"VMWARE");
        adapters(o);
        break;
      case target_type::HYPERV:
        o.kind = conversion_kind::hyperv;
        run(o, L"HyperV");
        break;
      case target_type::TENCENT:
      case target_type::GCP:
        o.kind = conversion_kind::openstack;
        break;
      default:
        o.kind = conversion_kind::any_to_any;
    }
  }
  if (openstack_mtu) mtu = "1400";

  registry settings(tessel::windows::native_editor, registry::read_only);
  if (settings.open(L"Software\\Orvane")) {
    const std::wstring env = tessel::windows::get_environment_variable(L"DRIVERSROOT");
    if (!env.empty()) {
      o.drivers_root = env;
    } else if (settings[L"DrvRoot"].exists()) {
      o.drivers_root = static_cast<std::wstring>(settings[L"DrvRoot"]);
    } else if (o.kind == conversion_kind::any_to_any && winpe) {
      if (auto storage = tessel::windows::storage::get_local()) {
        bool found = false;
        for (const auto& v : storage->get_volumes()) {
          for (const auto& root : v->access_paths()) {
            if (root.size() != 3 || root[1] != L':' || root[2] != L'\\') continue;
            tessel::trace_log(-1, L"Searching drivers from volume: %s", root);
            if (is_folder(root + L"drivers")) {
              o.drivers_root = root + L"drivers";
              o.scsi_adapters = local_scsi_adapters();
              found = true;
              break;
            }
          }
          if (found) break;
        }
      }
    }
    if (settings[L"SkipDriverInjection"].exists() && settings[L"SkipDriverInjection"].to_dword() != 0) {
      o.drivers_root.clear();
      o.kind = conversion_kind::any_to_any;
    }
    if (settings[L"ForceNormalBoot"].exists() && settings[L"ForceNormalBoot"].to_dword() != 0)
      o.force_normal_boot = true;
  }
  if (job.networks.default_mtu.empty()) job.networks.default_mtu = mtu;
  o.network_settings_json = serialize_to_string(job.networks);
  std::error_code ec;
  if (!post_script.empty() && std::filesystem::exists(platform::wide_to_utf8(post_script), ec))
    o.post_script_path = platform::wide_to_utf8(post_script);
  if (!job.associated_id.empty() && job.mode != recovery_mode::TEST_RECOVERY) {
    o.new_client_id = unscramble_identity(job.associated_id, job.replica_id);
    if (o.new_client_id.size() != 36) {
      tessel::trace_log(2, L"The job's associated identity does not decode to a client identity; it is not used.");
      o.new_client_id.clear();
    }
  }
}

void options_from_command_line(std::int32_t kind, conversion_options& o, std::uint32_t disk_number) {
  platform_facts facts;
  {
    tessel::windows::com_init com;
    tessel::windows::wmi_services services;
    services.connect(L"CIMV2", L".", L"", L"");
    auto system = services.query_wmi_object(L"Win32_ComputerSystem");
    facts.manufacturer = lower(static_cast<std::wstring>(system[L"Manufacturer"]));
    facts.model = lower(static_cast<std::wstring>(system[L"Model"]));
  }
  options_from_command_line(kind, o, disk_number, facts);
}

void options_from_command_line(std::int32_t kind, conversion_options& o, std::uint32_t disk_number,
                               const platform_facts& facts) {
  o.sectors_per_track = 63;
  o.tracks_per_cylinder = 255;
  geometry_of(disk_number, o);
  std::string mtu;
  disable_all(o);
  if (kind >= 0 && kind <= 6) {
    o.kind = static_cast<conversion_kind>(kind);
    if (kind == 2) run_by_position(o, L"XEN");
    if (kind == 4) run(o, L"VMWARE");
    if (kind == 5) run(o, L"HyperV");
  } else {
    o.kind = conversion_kind::any_to_any;
    const std::vector<detect_row> rows = {
        {maker(L"vmware"), true, conversion_kind::vmware, with(run, L"VMWARE"), false},
        {maker(L"microsoft"), true, conversion_kind::hyperv, with(run, L"HyperV"), false},
        {maker(L"ibm"), false, {}, with(run, L"IBM"), false},
        {maker(L"hewlett-packard"), false, {}, with(run, L"HP"), false},
        {maker(L"dell"), false, {}, with(run_dell_style, L"DELL"), false},
        {[](const platform_facts& f) { return contains(f.manufacturer, L"openstack") || contains(f.model, L"openstack"); },
         true, conversion_kind::openstack, {}, true},
        {[](const platform_facts& f) { return contains(f.manufacturer, L"bochs") || contains(f.manufacturer, L"sangfor"); },
         true, conversion_kind::openstack, {}, false},
        {maker(L"qemu"), true, conversion_kind::qemu, {}, false},
        {maker(L"alibaba"), true, conversion_kind::aliyun, {}, false},
        {[](const platform_facts& f) { return contains(f.manufacturer, L"smdbmds") && contains(f.model, L"kvm"); },
         true, conversion_kind::openstack, {}, false},
        {maker(L"xen"), true, conversion_kind::xen, with(run_by_position, L"XEN"), false},
        {[](const platform_facts& f) { return contains(f.model, L"kvm"); }, true, conversion_kind::openstack, {}, false},
    };
    if (detect(rows, facts, o)) mtu = "1400";
  }
  network_settings settings;
  settings.default_mtu = mtu;
  o.network_settings_json = serialize_to_string(settings);
  o.drivers_root = tessel::windows::get_environment_variable(L"DRIVERSROOT");
  if (o.drivers_root.empty()) {
    registry key(tessel::windows::native_editor, registry::read_only);
    if (key.open(L"Software\\Orvane") && key[L"DrvRoot"].exists())
      o.drivers_root = static_cast<std::wstring>(key[L"DrvRoot"]);
  }
}

}  // namespace convert
