// Conversion settings from a job and from the command line: the platform
// detection rows, the vendor service start values, the MTU default, the
// markers beside the program, the converting machine's registry settings
// and the job's identity.
#include <gtest/gtest.h>

#include <fstream>

#include "common/conversion/conversion_options.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "common/conversion/identity.hpp"
#include "idl/t_serialize_transport.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"
#include "platform/registry/registry_api.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"
#include "replica_disks.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "test_support.hpp"

using namespace convert;
using namespace cloud::quill;
namespace fs = std::filesystem;

namespace {

class conversion_settings : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_ / "machine");
    fs::create_directories(root_ / "program");
    platform::set_program_folder(root_ / "program");
    ::unsetenv("DRIVERSROOT");
    tessel::windows::set_winpe_key_probe([] { return 2L; });
  }
  void TearDown() override {
    tessel::windows::set_winpe_key_probe({});
    ::unsetenv("DRIVERSROOT");
    platform::set_program_folder({});
    platform::registry_store::close_all();
    platform::set_machine_root({});
  }
  void orvane(const std::wstring& name, platform::DWORD value) {
    tessel::windows::registry key(tessel::windows::native_editor, tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[name] = value;
  }
  void orvane(const std::wstring& name, const std::wstring& text) {
    tessel::windows::registry key(tessel::windows::native_editor, tessel::windows::registry::create);
    ASSERT_TRUE(key.open(L"Software\\Orvane"));
    key[name] = text;
  }
  void marker(const char* name) { std::ofstream(root_ / "program" / name) << "x"; }
  static std::string mtu_of(const conversion_options& o) {
    return deserialize_from_string<network_settings>(o.network_settings_json).default_mtu;
  }
  velmor_test::temp_dir root_{"convopts"};
};

// Every service of a vendor list has the start value.
void expect_all(const conversion_options& o, const std::wstring& word, std::uint32_t start) {
  for (const auto& s : vendor_services(word)) {
    auto it = o.service_start.find(s);
    ASSERT_NE(it, o.service_start.end()) << platform::wide_to_utf8(s);
    EXPECT_EQ(it->second, start) << platform::wide_to_utf8(s);
  }
}

TEST_F(conversion_settings, automatic_target_follows_the_machine_profile) {
  struct row {
    const wchar_t *manufacturer, *model, *bios;
    detect_type::type detect;
    bool hyperv_host;
    conversion_kind kind;
    const char* mtu;
    const wchar_t* running;  // the vendor list that runs (the others disabled)
  };
  const row rows[] = {
      {L"dell inc.", L"poweredge", L"", detect_type::LOCAL_DISK, false, conversion_kind::any_to_any, "", L"DELL"},
      {L"amazon ec2", L"t3", L"", detect_type::LOCAL_DISK, false, conversion_kind::aws, "", L"XEN"},
      {L"", L"", L"4.2.amazon", detect_type::LOCAL_DISK, false, conversion_kind::aws, "", L"XEN"},
      {L"xen", L"hvm domu", L"", detect_type::LOCAL_DISK, false, conversion_kind::xen, "", L"XEN"},
      {L"red hat", L"openstack nova", L"", detect_type::LOCAL_DISK, false, conversion_kind::openstack, "1400", L""},
      {L"vmware, inc.", L"vmware7,1", L"", detect_type::LOCAL_DISK, false, conversion_kind::vmware, "", L"VMWARE"},
      {L"vmware, inc.", L"", L"", detect_type::VIRTUAL_DISK, true, conversion_kind::hyperv, "", L"HyperV"},
      {L"microsoft corporation", L"virtual machine", L"", detect_type::LOCAL_DISK, false, conversion_kind::hyperv, "",
       L"HyperV"},
      {L"hewlett-packard", L"proliant", L"", detect_type::LOCAL_DISK, false, conversion_kind::any_to_any, "", L"HP"},
      {L"ibm", L"x3650", L"", detect_type::LOCAL_DISK, false, conversion_kind::any_to_any, "", L"IBM"},
      {L"tencent cloud", L"cvm", L"", detect_type::LOCAL_DISK, false, conversion_kind::openstack, "", L""},
      {L"qemu", L"standard pc", L"", detect_type::LOCAL_DISK, false, conversion_kind::qemu, "", L""},
      {L"alibaba cloud", L"ecs", L"", detect_type::LOCAL_DISK, false, conversion_kind::aliyun, "", L""},
      {L"smdbmds", L"kvm", L"", detect_type::LOCAL_DISK, false, conversion_kind::openstack, "", L""},
      {L"someone", L"kvm", L"", detect_type::LOCAL_DISK, false, conversion_kind::openstack, "", L""},
      {L"someone", L"box", L"", detect_type::LOCAL_DISK, false, conversion_kind::any_to_any, "", L""},
  };
  for (const auto& r : rows) {
    recovery_job_create_detail job;
    job.target = target_type::AUTO;
    job.detect_type = r.detect;
    conversion_options o;
    options_from_job(job, {r.manufacturer, r.model, r.bios, r.hyperv_host}, L"", o);
    const std::string what = platform::wide_to_utf8(r.manufacturer) + "/" + platform::wide_to_utf8(r.model);
    EXPECT_EQ(o.kind, r.kind) << what;
    EXPECT_EQ(job.networks.default_mtu, r.mtu) << what;
    EXPECT_EQ(mtu_of(o), r.mtu) << what;
    EXPECT_EQ(o.sectors_per_track, 63u);
    EXPECT_EQ(o.tracks_per_cylinder, 255u);
    for (const auto& word : vendor_service_words()) {
      if (word == r.running) continue;
      expect_all(o, word, 4);
    }
  }
  // The Dell style: "#" names get 3; XEN by position.
  recovery_job_create_detail job;
  conversion_options o;
  options_from_job(job, {L"dell inc.", L"", L""}, L"", o);
  EXPECT_EQ(o.service_start.at(L"#AeXAgentSrvHost"), 3u);
  EXPECT_EQ(o.service_start.at(L"#AltirisAgentProvider"), 3u);
  EXPECT_EQ(o.service_start.at(L"#AMTRedirectionService"), 3u);
  EXPECT_EQ(o.service_start.at(L"omsad"), 2u);
  EXPECT_EQ(o.service_start.at(L"#CIMnotify"), 4u);
  options_from_job(job, {L"amazon", L"", L""}, L"", o);
  for (const auto& [name, start] : std::map<std::wstring, std::uint32_t>{
           {L"xenbus", 0}, {L"xenbus_monitor", 0}, {L"xenagent", 2}, {L"xeniface", 2}, {L"xenvif", 3}, {L"xenlite", 3}})
    EXPECT_EQ(o.service_start.at(name), start) << platform::wide_to_utf8(name);
  // An MTU the job gives stays.
  recovery_job_create_detail set;
  set.networks.default_mtu = "9000";
  options_from_job(set, {L"", L"openstack", L""}, L"", o);
  EXPECT_EQ(mtu_of(o), "9000");
}

TEST_F(conversion_settings, explicit_targets_switches_and_identity) {
  struct row {
    target_type::type target;
    conversion_kind kind;
    const char* mtu;
  };
  for (const auto& r : {row{target_type::OPENSTACK, conversion_kind::openstack, "1400"},
                        row{target_type::TENCENT, conversion_kind::openstack, ""},
                        row{target_type::GCP, conversion_kind::openstack, ""},
                        row{target_type::AWS, conversion_kind::aws, ""},
                        row{target_type::ALIYUN, conversion_kind::aliyun, ""},
                        row{target_type::XEN, conversion_kind::xen, ""},
                        row{target_type::ANY, conversion_kind::any_to_any, ""}}) {
    recovery_job_create_detail job;
    job.target = r.target;
    conversion_options o;
    options_from_job(job, {L"vmware", L"", L""}, L"", o);
    EXPECT_EQ(o.kind, r.kind) << r.target;
    EXPECT_EQ(mtu_of(o), r.mtu) << r.target;
  }

  // Both markers: only the removal is forced; the job's DISM switch stays.
  marker("force_remove_virtio_driver_before_injection");
  marker("disable_dism_driver_injection");
  recovery_job_create_detail job;
  job.target = target_type::VMWARE;
  job.callbacks = {"a", "b"};
  job.callback_timeout = 45;
  job.is_enable_debug = true;
  job.mode = recovery_mode::TEST_RECOVERY;
  job.replica_id = "replica-1";
  job.associated_id = encode_new_client("0123456789abcdef0123456789abcdef0123", "replica-1");
  conversion_options o;
  options_from_job(job, {L"", L"", L""}, L"", o);
  EXPECT_TRUE(o.remove_virtio_driver_before_injection);
  EXPECT_FALSE(o.disable_dism_driver_injection);
  EXPECT_TRUE(o.enable_debug);
  EXPECT_EQ(o.callbacks, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(o.callback_timeout, 45u);
  EXPECT_EQ(o.new_client_id, "");  // a test recovery takes no identity
  job.mode = recovery_mode::DISASTER_RECOVERY;
  options_from_job(job, {L"", L"", L""}, L"", o);
  EXPECT_EQ(o.new_client_id, "0123456789abcdef0123456789abcdef0123");
  job.associated_id = encode_new_client("short", "replica-1");  // not 36 bytes: dropped
  options_from_job(job, {L"", L"", L""}, L"", o);
  EXPECT_EQ(o.new_client_id, "");
  // A virtual-disk recovery off a Hyper-V host gets no callbacks.
  job.detect_type = detect_type::VIRTUAL_DISK;
  options_from_job(job, {L"", L"", L""}, L"", o);
  EXPECT_TRUE(o.callbacks.empty());
  EXPECT_EQ(o.callback_timeout, 30u);

  // DRIVERSROOT without the settings key: unused by the job builder, used by
  // the command line.
  ::setenv("DRIVERSROOT", "/drivers/here", 1);
  options_from_job(job, {L"", L"", L""}, L"", o);
  EXPECT_EQ(o.drivers_root, L"");
  conversion_options c;
  options_from_command_line(-1, c, 77, {L"", L"", L""});
  EXPECT_EQ(c.drivers_root, L"/drivers/here");
  ::unsetenv("DRIVERSROOT");

  // The machine's settings: DrvRoot, SkipDriverInjection, ForceNormalBoot.
  orvane(L"DrvRoot", L"D:\\drivers");
  options_from_job(job, {L"", L"", L""}, L"", o);
  EXPECT_EQ(o.drivers_root, L"D:\\drivers");
  EXPECT_EQ(o.kind, conversion_kind::vmware);
  orvane(L"SkipDriverInjection", 1);
  orvane(L"ForceNormalBoot", 1);
  options_from_job(job, {L"", L"", L""}, L"", o);
  EXPECT_EQ(o.drivers_root, L"");
  EXPECT_EQ(o.kind, conversion_kind::any_to_any);
  expect_all(o, L"VMWARE", 2);
  EXPECT_TRUE(o.force_normal_boot);

  // The post-script package counts when it exists.
  options_from_job(job, {L"", L"", L""}, (root_ / "job.post").wstring(), o);
  EXPECT_EQ(o.post_script_path, "");
  std::ofstream(root_ / "job.post") << "PK";
  options_from_job(job, {L"", L"", L""}, (root_ / "job.post").wstring(), o);
  EXPECT_EQ(o.post_script_path, (root_ / "job.post").string());
}

TEST_F(conversion_settings, command_line_kinds) {
  conversion_options o;
  options_from_command_line(5, o, 99, {L"vmware, inc.", L"", L""});
  EXPECT_EQ(o.kind, conversion_kind::hyperv);
  expect_all(o, L"HyperV", 2);
  expect_all(o, L"VMWARE", 4);
  conversion_options d;
  options_from_command_line(7, d, 99, {L"vmware, inc.", L"", L""});  // 7 detects as -1 does
  EXPECT_EQ(d.kind, conversion_kind::vmware);
  expect_all(d, L"VMWARE", 2);
  conversion_options x;
  options_from_command_line(-1, x, 99, {L"", L"openstack", L""});
  EXPECT_EQ(x.kind, conversion_kind::openstack);
  EXPECT_EQ(mtu_of(x), "1400");
  conversion_options t;
  options_from_command_line(-1, t, 99, {L"tencent", L"", L""});  // no tencent row here
  EXPECT_EQ(t.kind, conversion_kind::any_to_any);
  conversion_options k;
  options_from_command_line(2, k, 99, {L"", L"", L""});
  EXPECT_EQ(k.service_start.at(L"xenvbd"), 0u);
  EXPECT_EQ(k.service_start.at(L"xennet"), 3u);
}

}  // namespace

namespace {

// In Windows PE: the geometry of the system disk, and the drivers folder
// found on a lettered volume when nothing names one.
TEST_F(conversion_settings, windows_pe_geometry_and_the_drivers_search) {
  velmor_test::make_mbr_replica(root_.path(), 0);
  std::wstring volume;
  for (const auto& v : platform::disks::list_volumes())
    if (v.disk_number == 0) volume = v.name;
  velmor_test::put_ntfs_files(volume, {{L"\\drivers\\readme.txt", "drivers"}}, {L"\\drivers"});
  ASSERT_TRUE(platform::disks::SetVolumeMountPointW(L"D:\\", volume));
  tessel::windows::set_winpe_key_probe([] { return 0L; });
  orvane(L"Other", 1);
  auto disk = tessel::windows::storage::get_local()->get_disk(0);
  ASSERT_TRUE(disk);
  recovery_job_create_detail job;
  job.target = target_type::ANY;
  conversion_options o;
  options_from_job(job, {L"", L"", L"", false, 0}, L"", o);
  EXPECT_EQ(o.sectors_per_track, disk->sectors_per_track());
  EXPECT_EQ(o.tracks_per_cylinder, disk->tracks_per_cylinder());
  EXPECT_EQ(o.drivers_root, L"D:\\drivers");
  EXPECT_EQ(o.kind, conversion_kind::any_to_any);
  // A platform target searches nothing.
  job.target = target_type::AWS;
  options_from_job(job, {L"", L"", L"", false, 0}, L"", o);
  EXPECT_EQ(o.drivers_root, L"");
}

// A VMware target, named by the job or by the maker, takes the disk
// adapters of the machine it is converted in, in Windows PE only.
TEST_F(conversion_settings, vmware_targets_in_windows_pe_carry_the_local_disk_adapters) {
  namespace pd = platform::devices;
  pd::device_node n;
  n.instance_id = L"PCI\\VEN_1000&DEV_0030\\0000";
  n.properties = {{pd::SPDRP_CLASS, 1, L"SCSIAdapter"},
                  {pd::SPDRP_CLASSGUID, 1, L"{4D36E97B-E325-11CE-BFC1-08002BE10318}"},
                  {pd::SPDRP_HARDWAREID, 7, L"PCI\\VEN_1000&DEV_0030"}};
  ASSERT_TRUE(pd::save_device_tree({n}));
  struct row {
    const char* what;
    target_type::type target;
    bool winpe;
    std::size_t adapters;
  };
  for (const auto& r : {row{"named, in Windows PE", target_type::VMWARE, true, 1},
                        row{"by the maker, in Windows PE", target_type::AUTO, true, 1},
                        row{"named, elsewhere", target_type::VMWARE, false, 0},
                        row{"another target, in Windows PE", target_type::HYPERV, true, 0}}) {
    SCOPED_TRACE(r.what);
    tessel::windows::set_winpe_key_probe([winpe = r.winpe] { return winpe ? 0L : 2L; });
    recovery_job_create_detail job;
    job.target = r.target;
    conversion_options o;
    options_from_job(job, {L"vmware, inc.", L"", L""}, L"", o);
    EXPECT_EQ(o.kind, r.target == target_type::HYPERV ? conversion_kind::hyperv : conversion_kind::vmware);
    ASSERT_EQ(o.scsi_adapters.size(), r.adapters);
    if (r.adapters) {
      ASSERT_EQ(o.scsi_adapters[0].hardware_ids.size(), 1u);
      EXPECT_EQ(o.scsi_adapters[0].hardware_ids[0], L"PCI\\VEN_1000&DEV_0030");
    }
  }
}

}  // namespace
