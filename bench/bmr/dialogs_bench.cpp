// Opening the main and Network Settings dialogs headless over a machine of
// 16 connected adapters (the WMI adapter model), beside the adapter listing
// with each configuration read alone. The target: each dialog within 1.5
// times its listing. (The main dialog's storage query runs over the bench
// machine's disk table, which holds no disks.)
#include <benchmark/benchmark.h>

#include <filesystem>

#include "../bench_folder.hpp"
#include "bmr/dialogs/net_dialog.hpp"
#include "bmr/dialogs/resource.hpp"
#include "bmr/program/dialog_machine.hpp"
#include "bmr/program/winpe_settings.hpp"
#include "common/services/program_start.hpp"
#include "platform/net/adapter_model.hpp"
#include "platform/process_env.hpp"

namespace {

namespace pn = platform::net;

// A machine root whose adapter model holds 16 connected adapters.
void prepare() {
  static bool done = [] {
    cloud::quill::install_storage_back_ends();
    auto root = bench::bench_root("bmr-dialogs");
    platform::set_machine_root(root / "machine");
    platform::set_program_folder(root);
    std::vector<pn::model_adapter> list;
    for (int i = 0; i < 16; ++i) {
      pn::model_adapter a;
      a.set("Index", std::to_string(i));
      a.set("NetConnectionID", "Ethernet " + std::to_string(i));
      a.set("Name", "Fixture adapter " + std::to_string(i));
      a.set("Description", "Fixture adapter " + std::to_string(i));
      a.set("MACAddress", "00:15:5D:0A:0B:" + std::to_string(10 + i));
      a.set("PhysicalAdapter", "TRUE");
      a.set("NetEnabled", "TRUE");
      a.set("IPEnabled", "TRUE");
      a.set("DHCPEnabled", "FALSE");
      a.set_list("IPAddress", {"10.0." + std::to_string(i) + ".5"});
      a.set_list("IPSubnet", {"255.255.255.0"});
      a.set_list("DefaultIPGateway", {"10.0." + std::to_string(i) + ".1"});
      a.set("SettingID", "{00000000-0000-0000-0000-0000000000" + std::to_string(10 + i) + "}");
      list.push_back(a);
    }
    return pn::save_adapter_model(list);
  }();
  (void)done;
}

// Each dialog ends as soon as it has opened.
struct opening_net : bmr::CNetDlg {
  using CNetDlg::CNetDlg;
  bool on_init_dialog() override {
    CNetDlg::on_init_dialog();
    end_dialog(platform::ui::IDOK);
    return true;
  }
};
struct opening_main : bmr::CbmrDlg {
  using CbmrDlg::CbmrDlg;
  bool on_init_dialog() override {
    CbmrDlg::on_init_dialog();
    end_dialog(platform::ui::IDOK);
    return true;
  }
};

void adapter_listing(benchmark::State& state) {
  prepare();
  bmr::winpe_settings settings;
  bmr::system_network network(settings);
  for (auto _ : state) {
    auto list = bmr::connected_adapters(network);
    if (list.size() != 16) state.SkipWithError("not 16 adapters");
    benchmark::DoNotOptimize(list);
  }
}

void network_settings_dialog(benchmark::State& state) {
  prepare();
  bmr::winpe_settings settings;
  bmr::system_network network(settings);
  for (auto _ : state) {
    opening_net dlg(network);
    dlg.do_modal();
    if (dlg.count(bmr::res::IDC_NET_ADAPTER) != 16) state.SkipWithError("not 16 adapters");
  }
}

void main_dialog(benchmark::State& state) {
  prepare();
  bmr::winpe_settings settings;
  bmr::system_main machine(settings, platform::program_folder());
  for (auto _ : state) {
    opening_main dlg(machine.dialog_view(), machine.network(), machine);
    dlg.do_modal();
    if (dlg.count(bmr::res::IDC_NETWORK) != 16) state.SkipWithError("not 16 adapters");
  }
}

}  // namespace

BENCHMARK(adapter_listing)->Unit(benchmark::kMillisecond);
BENCHMARK(network_settings_dialog)->Unit(benchmark::kMillisecond);
BENCHMARK(main_dialog)->Unit(benchmark::kMillisecond);
