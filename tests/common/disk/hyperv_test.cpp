// The Hyper-V operations and machine definition over the role's stand-in:
// what a definition leaves in the machine files, read back through WMI from
// a second process, the refusals that the operations now report, and the
// virtual disk files that nothing may touch.
#include "common/disk/hyperv.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <map>

#include "../../disk_images.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/hyperv/host_state.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/com_init.hpp"
#include "test_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace hv = platform::hyperv;
using disk::hyperv;
using platform::FAILED;
using platform::SUCCEEDED;

std::wstring w(const fs::path& p) { return tessel::from_utf8(p.string()); }

// A small GPT disk with ext4, as raw bytes and as a VHDX made by qemu-img.
struct vhdx_fixture {
  fs::path raw, vhdx;
};

const vhdx_fixture& fixture_disk() {
  static velmor_test::temp_dir dir("hv");
  static vhdx_fixture f = [] {
    vhdx_fixture x{dir / "boot.raw", dir / "boot.vhdx"};
    velmor_test::make_gpt_image(x.raw, 16 << 20, "-n1:2048:0 -t1:8300");
    velmor_test::format_range(x.raw, 1 << 20, 14 << 20, "mkfs.ext4 -q -F {}");
    std::string out;
    EXPECT_EQ(velmor_test::sh("qemu-img convert -f raw -O vhdx " + velmor_test::quoted(x.raw) + " " +
                                  velmor_test::quoted(x.vhdx),
                              &out),
              0)
        << out;
    return x;
  }();
  return f;
}

void expect_vhdx_untouched() {
  const auto& f = fixture_disk();
  std::string out;
  EXPECT_EQ(velmor_test::sh("qemu-img check -q -f vhdx " + velmor_test::quoted(f.vhdx), &out), 0) << out;
  EXPECT_EQ(velmor_test::sh("qemu-img compare -q -f vhdx -F raw " + velmor_test::quoted(f.vhdx) + " " +
                                velmor_test::quoted(f.raw),
                            &out),
            0)
      << out;
}

// Runs the body in a child process; its exit status is the result.
int in_child(const std::function<bool()>& body) {
  pid_t child = ::fork();
  if (child == 0) {
    bool ok = false;
    try {
      tessel::windows::com_init com;
      ok = body();
    } catch (...) {
    }
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

class hyperv_host : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_disk();
    fs::remove_all(hv::role_folder());
    fs::create_directories(hv::role_folder());
    ASSERT_TRUE(hv::write_switches({{L"8A1C2D3E-0000-4000-8000-00000000000A", L"External"},
                                    {L"8A1C2D3E-0000-4000-8000-00000000000B", L"Internal"}}));
    host = hyperv::get();
    ASSERT_TRUE(host);
  }
  void TearDown() override { fs::remove_all(hv::role_folder()); }

  void set_jobs(const std::string& mode) { velmor_test::write_file(hv::role_folder() / "settings", "MethodJobs=" + mode + "\n"); }

  std::wstring switch_path(const std::wstring& element) {
    for (auto& s : host->get_virtual_switches())
      if (s->element_name == element) return s->path;
    return {};
  }

  tessel::windows::com_init com;
  std::shared_ptr<hyperv> host;
};

// Where each drive of a machine sits, from its file: "IDE0:0", "SCSI1:3"
// (the controller's kind, its ordinal among its kind's controllers in the
// file, the location), with "DVD " in front for a DVD drive, in file order.
std::vector<std::string> drive_places(const hv::machine& m) {
  std::vector<std::string> out;
  for (const auto& r : m.resources) {
    if (r.type != 17 && r.type != 16) continue;
    const hv::resource* c = m.find(r.parent);
    if (!c) {
      out.push_back("?");
      continue;
    }
    int ordinal = 0;
    for (const auto& x : m.resources) {
      if (&x == c) break;
      if (x.type == c->type) ++ordinal;
    }
    std::string place = (r.type == 16 ? "DVD " : "") + std::string(c->type == 5 ? "IDE" : "SCSI") +
                        std::to_string(c->type == 5 ? std::stoi(tessel::to_utf8(c->address)) : ordinal) + ":" +
                        tessel::to_utf8(r.address_on_parent);
    out.push_back(place);
  }
  return out;
}

std::size_t count_type(const hv::machine& m, std::uint32_t type) {
  return static_cast<std::size_t>(std::count_if(m.resources.begin(), m.resources.end(),
                                                [&](const hv::resource& r) { return r.type == type; }));
}

TEST(hyperv_role, without_the_role_the_namespaces_are_missing) {
  fs::remove_all(hv::role_folder());
  tessel::windows::com_init com;
  EXPECT_FALSE(hyperv::get());
  for (const wchar_t* ns : {L"root\\virtualization\\v2", L"root\\virtualization"}) {
    platform::com_ptr<platform::IWbemLocator> locator;
    ASSERT_EQ(platform::wmi::create_locator(platform::IID_IWbemLocator, reinterpret_cast<void**>(locator.put())), 0);
    platform::com_ptr<platform::IWbemServices> services;
    EXPECT_EQ(locator->ConnectServer(ns, nullptr, nullptr, nullptr, 0, nullptr, nullptr, services.put()),
              platform::WBEM_E_INVALID_NAMESPACE);
  }
}

TEST_F(hyperv_host, windows_8_and_server_2012_use_the_first_namespace) {
  const std::pair<std::array<platform::WORD, 4>, const wchar_t*> rows[] = {
      {{6, 2, 9200, 1}, L"virtualization"},
      {{6, 3, 9600, 1}, L"virtualization\\v2"},
      {{10, 0, 20348, 1}, L"virtualization\\v2"},
  };
  for (const auto& [kernel, ns] : rows) {
    platform::host_profile p;
    p.kernel32_version = kernel;
    ASSERT_TRUE(platform::save_host_profile(p));
    auto h = hyperv::get();
    ASSERT_TRUE(h);
    EXPECT_TRUE(wcscasecmp(h->get_namespace().c_str(), (std::wstring(L"root\\") + ns).c_str()) == 0 ||
                wcscasecmp(h->get_namespace().c_str(), ns) == 0)
        << tessel::to_utf8(h->get_namespace());
    EXPECT_EQ(h->get_virtual_switches().size(), 2u);
  }
  platform::reset_host_profile();
}

TEST_F(hyperv_host, definitions_place_disks_controllers_and_dvd_drives) {
  struct row {
    const char* what;
    int generation;
    std::size_t disks;
    bool dvd;
    std::size_t scsi;
    // Places of the first, second and last drive (the DVD drive comes last).
    std::vector<std::string> some;
  };
  const std::vector<row> rows = {
      {"gen 1, one disk", 1, 1, false, 0, {"IDE0:0"}},
      {"gen 1, three disks", 1, 3, false, 1, {"IDE0:0", "SCSI0:0", "SCSI0:1"}},
      {"gen 1, DVD", 1, 1, true, 0, {"IDE0:0", "DVD IDE1:1"}},
      {"gen 2, 65 disks", 2, 65, false, 2, {"SCSI0:0", "SCSI0:1", "SCSI1:0"}},
      {"gen 2, DVD after 3 disks", 2, 3, true, 1, {"SCSI0:0", "SCSI0:1", "DVD SCSI0:3"}},
      {"gen 2, DVD without disks", 2, 0, true, 1, {"DVD SCSI0:0"}},
      {"gen 2, DVD after 64 disks", 2, 64, true, 2, {"SCSI0:0", "SCSI0:1", "DVD SCSI1:0"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    hyperv::virtual_machine_config_spec machine;
    machine.name = tessel::from_utf8(r.what);
    machine.generation = r.generation;
    machine.dvd = r.dvd;
    machine.disks.assign(r.disks, w(fixture_disk().vhdx));
    auto vm = host->create_virtual_machine(machine);
    ASSERT_TRUE(vm);
    auto m = hv::read_machine(vm->name);
    ASSERT_TRUE(m);
    EXPECT_EQ(count_type(*m, 6), r.scsi);
    EXPECT_EQ(count_type(*m, 5), r.generation == 1 ? 2u : 0u);
    EXPECT_EQ(count_type(*m, 31), r.disks);
    auto places = drive_places(*m);
    ASSERT_EQ(places.size(), r.disks + (r.dvd ? 1 : 0));
    std::vector<std::string> some;
    if (places.size() <= 3) {
      some = places;
    } else {
      some = {places[0], places[1], places.back()};
    }
    EXPECT_EQ(some, r.some);
    EXPECT_EQ(m->subtype, r.generation == 1 ? L"Microsoft:Hyper-V:SubType:1" : L"Microsoft:Hyper-V:SubType:2");
    EXPECT_FALSE(m->secure_boot);
    EXPECT_EQ(m->memory, 128u);

    // A second process sees the same machine through WMI.
    std::wstring name = vm->name;
    std::size_t disks = r.disks;
    int generation = r.generation;
    EXPECT_EQ(in_child([&] {
                auto other = hyperv::get();
                auto d = other ? other->get_virtual_machine(name) : nullptr;
                if (!d || d->generation != (generation == 1 ? L"1" : L"2") || d->memory != 128 || d->processors != 1)
                  return false;
                std::size_t seen = 0;
                for (const auto& [controller, list] : d->disks)
                  for (const auto& x : list) {
                    if (x->path != w(fixture_disk().vhdx) || x->virtual_size != 16u << 20) return false;
                    ++seen;
                  }
                // Two SCSI controllers share the name "SCSI Controller": one key.
                if (generation == 2 && disks > 0 && d->disks.size() != 1) return false;
                return seen == disks;
              }),
              0);
  }
  EXPECT_EQ(host->get_virtual_machines().size(), rows.size());
  expect_vhdx_untouched();
}

TEST_F(hyperv_host, template_values_stay_for_zero_and_every_port_joins_its_own_switch) {
  hyperv::virtual_machine_config_spec machine;
  machine.name = L"net";
  machine.memory = 0;
  machine.processors = 0;
  machine.notes = L"made by a test";
  machine.configuration_data_root = L"C:\\VMs\\net";
  machine.disks = {w(fixture_disk().vhdx)};
  hyperv::network_adapter a, b, c;
  a.switch_path = switch_path(L"External");
  a.mac_address = L"00:15:5D:01:02:03";
  a.static_mac_address = true;
  b.switch_path = switch_path(L"Internal");
  c.mac_address = L"00-15-5D-01-02-04";  // only colons are taken out
  c.static_mac_address = true;
  machine.network_adapters = {a, b};
  auto vm = host->create_virtual_machine(machine);
  ASSERT_TRUE(vm);
  EXPECT_EQ(vm->memory, 512u);
  EXPECT_EQ(vm->processors, 1u);
  EXPECT_EQ(vm->configuration_data_root, L"C:\\VMs\\net");
  ASSERT_EQ(vm->network_adapters.size(), 2u);
  EXPECT_EQ(vm->network_adapters[0]->switch_element_name, L"External");
  EXPECT_EQ(vm->network_adapters[0]->mac_address, L"00:15:5D:01:02:03");
  EXPECT_TRUE(vm->network_adapters[0]->static_mac_address);
  EXPECT_EQ(vm->network_adapters[1]->switch_element_name, L"Internal");
  EXPECT_EQ(vm->network_adapters[1]->switch_name, L"8A1C2D3E-0000-4000-8000-00000000000B");
  auto m = hv::read_machine(vm->name);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->notes, std::vector<std::wstring>{L"made by a test"});

  // An adapter without a switch gets no connection; a static address with
  // another separator is refused by the host, and the definition says so.
  machine.network_adapters = {c};
  machine.disks.clear();
  EXPECT_FALSE(host->create_virtual_machine(machine));
  machine.network_adapters = {hyperv::network_adapter{}};
  auto plain = host->create_virtual_machine(machine);
  ASSERT_TRUE(plain);
  ASSERT_EQ(plain->network_adapters.size(), 1u);
  EXPECT_TRUE(plain->network_adapters[0]->switch_name.empty());
  EXPECT_EQ(count_type(*hv::read_machine(plain->name), 33), 0u);
}

TEST_F(hyperv_host, a_missing_disk_file_ends_the_definition_and_what_was_defined_stays) {
  hyperv::virtual_machine_config_spec machine;
  machine.name = L"broken";
  machine.generation = 1;
  machine.disks = {w(fixture_disk().vhdx), w(fixture_disk().vhdx.parent_path() / "missing.vhdx")};
  EXPECT_FALSE(host->create_virtual_machine(machine));
  auto machines = host->get_virtual_machines();
  ASSERT_EQ(machines.size(), 1u);
  auto m = hv::read_machine(machines.begin()->first);
  ASSERT_TRUE(m);
  EXPECT_EQ(count_type(*m, 31), 1u);  // the first disk, then the refusal
  EXPECT_FALSE(fs::exists(fixture_disk().vhdx.parent_path() / "missing.vhdx"));
}

TEST_F(hyperv_host, state_changes_shutdown_and_removal_report_what_the_host_did) {
  hyperv::virtual_machine_config_spec machine;
  machine.name = L"life";
  machine.disks = {w(fixture_disk().vhdx)};
  auto vm = host->create_virtual_machine(machine);
  ASSERT_TRUE(vm);
  const std::wstring name = vm->name;
  auto state = [&] { return hv::read_machine(name)->enabled_state; };

  EXPECT_FALSE(host->power_off_virtual_machine(L"00000000-0000-0000-0000-000000000000"));
  std::wstring lower = name;
  for (auto& ch : lower) ch = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(ch)));
  EXPECT_FALSE(host->start_virtual_machine(lower));  // names match exactly
  EXPECT_FALSE(host->request_state_change(name, 32768));
  EXPECT_FALSE(host->power_off_virtual_machine(name));  // off already
  EXPECT_THROW(host->shutdown_virtual_machine(name), tessel::windows::wmi_exception);  // off: no shutdown component

  EXPECT_TRUE(host->start_virtual_machine(name));
  EXPECT_EQ(state(), 2);
  EXPECT_FALSE(host->remove_virtual_machine(name));  // a running machine stays
  EXPECT_TRUE(hv::read_machine(name));
  EXPECT_TRUE(host->shutdown_virtual_machine(name));
  EXPECT_EQ(state(), 3);

  set_jobs("failed");  // the host accepts, then its job fails: nothing changed
  EXPECT_FALSE(host->start_virtual_machine(name));
  EXPECT_EQ(state(), 3);
  set_jobs("completed");
  EXPECT_TRUE(host->start_virtual_machine(name));
  EXPECT_EQ(state(), 2);
  EXPECT_TRUE(host->power_off_virtual_machine(name));
  EXPECT_EQ(state(), 3);

  EXPECT_TRUE(host->remove_virtual_machine(name));
  EXPECT_FALSE(hv::read_machine(name));
  EXPECT_TRUE(host->get_virtual_machines().empty());
  EXPECT_FALSE(host->remove_virtual_machine(name));
  expect_vhdx_untouched();
}

TEST_F(hyperv_host, a_machine_killed_half_defined_is_listed_and_removed_by_another_process) {
  velmor_test::ready_pipe ready;
  pid_t child = ::fork();
  if (child == 0) {
    tessel::windows::com_init c;
    auto h = hyperv::get();
    tessel::windows::wmi_object settings, out;
    if (!h || FAILED(h->spawn_instance(L"Msvm_VirtualSystemSettingData", settings))) ::_exit(1);
    settings.set_parameter(L"ElementName", L"half");
    std::wstring text;
    settings.get_text(text);
    auto service = h->query_wmi_object(L"Msvm_VirtualSystemManagementService");
    auto in = service.get_input_parameters(L"DefineSystem");
    in.set_parameter(L"SystemSettings", text);
    std::uint32_t rv = 1;
    std::wstring d;
    if (FAILED(service.exec_method(L"DefineSystem", in, out, rv, d)) || rv != 0) ::_exit(1);
    ready.signal();
    ::pause();
    ::_exit(0);
  }
  ASSERT_TRUE(ready.wait());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  auto machines = host->get_virtual_machines();
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines.begin()->second, L"half");
  const std::wstring name = machines.begin()->first;
  EXPECT_EQ(in_child([&] { return hyperv::get()->remove_virtual_machine(name); }), 0);
  EXPECT_TRUE(host->get_virtual_machines().empty());
}

TEST_F(hyperv_host, the_host_refuses_settings_that_do_not_fit) {
  hyperv::virtual_machine_config_spec machine;
  machine.name = L"target";
  machine.generation = 2;
  machine.disks = {w(fixture_disk().vhdx)};
  auto vm = host->create_virtual_machine(machine);
  ASSERT_TRUE(vm);
  const std::wstring name = vm->name;
  auto before = velmor_test::read_file(hv::role_folder() / "machines" / (tessel::to_utf8(name) + ".vm"));
  auto service = host->query_wmi_object(L"Msvm_VirtualSystemManagementService");
  auto system = host->exec_query(L"Select * from Msvm_ComputerSystem WHERE Name = '" + name + L"'");
  ASSERT_EQ(system.size(), 1u);
  std::wstring system_path;
  system[0].get_parameter(L"__PATH", system_path);
  auto m = *hv::read_machine(name);
  std::wstring controller, drive;
  for (const auto& r : m.resources) {
    if (r.type == 6) controller = m.instance_id(r.device);
    if (r.type == 17) drive = m.instance_id(r.device);
  }
  auto rasd_path = [&](const std::wstring& id) {
    auto found = host->exec_query(L"Select * from Msvm_ResourceAllocationSettingData WHERE InstanceID = '" +
                                  tessel::windows::wql_escape(id) + L"'");
    std::wstring p;
    if (!found.empty()) found[0].get_parameter(L"__PATH", p);
    return p;
  };
  auto add = [&](int type, const wchar_t* subtype, const std::map<std::wstring, std::wstring>& values,
                 const std::vector<std::wstring>& hosts = {}) {
    auto o = host->get_default_allocation_settings(type, subtype);
    for (const auto& [k, v] : values) o.set_parameter(k, v);
    if (!hosts.empty()) o.set_parameter(L"HostResource", hosts);
    std::wstring text;
    o.get_text(text);
    auto in = service.get_input_parameters(L"AddResourceSettings");
    in.set_parameter(L"AffectedConfiguration", system_path);
    in.set_parameter(L"ResourceSettings", std::vector<std::wstring>{text});
    tessel::windows::wmi_object out;
    std::uint32_t rv = 0;
    std::wstring d;
    EXPECT_TRUE(SUCCEEDED(service.exec_method(L"AddResourceSettings", in, out, rv, d)));
    return rv;
  };
  const wchar_t* drive_subtype = L"Microsoft:Hyper-V:Synthetic Disk Drive";
  EXPECT_EQ(add(17, drive_subtype, {{L"Parent", rasd_path(controller)}, {L"AddressOnParent", L"0"}}), 32773u)
      << "a taken location";
  EXPECT_EQ(add(17, drive_subtype, {{L"Parent", rasd_path(controller)}, {L"AddressOnParent", L"64"}}), 32773u);
  EXPECT_EQ(add(17, drive_subtype, {{L"Parent", rasd_path(drive)}, {L"AddressOnParent", L"1"}}), 32773u)
      << "a drive is no controller";
  EXPECT_EQ(add(31, L"Microsoft:Hyper-V:Virtual Hard Disk", {{L"Parent", rasd_path(drive)}},
                {w(fixture_disk().vhdx)}),
            32773u)
      << "the drive has its disk";
  EXPECT_EQ(add(31, L"Microsoft:Hyper-V:Virtual Hard Disk", {{L"Parent", rasd_path(controller)}},
                {w(fixture_disk().raw)}),
            32773u)
      << "a raw file is no virtual disk";
  EXPECT_EQ(add(33, L"Microsoft:Hyper-V:Ethernet Connection", {{L"Parent", rasd_path(drive)}},
                {switch_path(L"External")}),
            32773u);
  // Text that is not an instance of a settings class.
  auto in = service.get_input_parameters(L"AddResourceSettings");
  in.set_parameter(L"AffectedConfiguration", system_path);
  in.set_parameter(L"ResourceSettings",
                   std::vector<std::wstring>{L"<INSTANCE CLASSNAME=\"Msvm_ResourceAllocationSettingData\"><PROPERTY "
                                             L"NAME=\"ResourceType\" TYPE=\"uint16\"><VALUE>6</VALUE>"});
  tessel::windows::wmi_object out;
  std::uint32_t rv = 0;
  std::wstring d;
  service.exec_method(L"AddResourceSettings", in, out, rv, d);
  EXPECT_EQ(rv, 32773u);
  EXPECT_EQ(velmor_test::read_file(hv::role_folder() / "machines" / (tessel::to_utf8(name) + ".vm")), before);
  EXPECT_EQ(add(17, drive_subtype, {{L"Parent", rasd_path(controller)}, {L"AddressOnParent", L"1"}}), 0u);
}

}  // namespace

namespace {

// Two processes and two threads of this one define machines at once: every
// machine ends whole, none lost to another's replacement of the files.
TEST_F(hyperv_host, definitions_made_at_once_by_processes_and_threads_all_end_whole) {
  auto define_some = [](const std::wstring& who) {
    tessel::windows::com_init c;
    auto h = hyperv::get();
    if (!h) return false;
    for (int i = 0; i < 3; ++i) {
      hyperv::virtual_machine_config_spec machine;
      machine.name = who + std::to_wstring(i);
      machine.disks = {w(fixture_disk().vhdx), w(fixture_disk().vhdx)};
      machine.memory = 256;
      if (!h->create_virtual_machine(machine)) return false;
    }
    return true;
  };
  std::vector<pid_t> children;
  for (const wchar_t* who : {L"p", L"q"}) {
    pid_t child = ::fork();
    if (child == 0) ::_exit(define_some(who) ? 0 : 1);
    children.push_back(child);
  }
  std::atomic<bool> t1{false}, t2{false};
  std::thread a([&] { t1 = define_some(L"t"); }), b([&] { t2 = define_some(L"u"); });
  a.join();
  b.join();
  for (pid_t c : children) {
    int status = 0;
    ::waitpid(c, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_TRUE(t1 && t2);
  auto machines = hv::read_machines();
  ASSERT_EQ(machines.size(), 12u);
  for (const auto& m : machines) {
    EXPECT_EQ(count_type(m, 31), 2u) << tessel::to_utf8(m.element_name);
    EXPECT_EQ(m.memory, 256u);
  }
}

}  // namespace
