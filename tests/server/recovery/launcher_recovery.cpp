// A recovery job whose program folder holds the Windows launcher image: the
// job finds its local disks, and the Windows converter hands them to the
// tests' emulator (which resolves each physical drive through the disk
// table and forwards the launcher's fixed service port to a scripted guest
// over TLS). The guest's result becomes the job's facts; no emulator is
// left afterwards.
#include <gtest/gtest.h>

#include <fstream>

#include "common/services/program_start.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/registry/registry_api.hpp"
#include "program_process.hpp"
#include "recovery_fixture.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/process.hpp"
#include "tls_keys.hpp"

namespace {

using namespace recovery_test;

std::vector<std::string> lines_of(const fs::path& p) {
  std::vector<std::string> lines;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class launcher_recovery : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(dir_ / "machine");
    ::setenv("VELMOR_MACHINE_ROOT", (dir_ / "machine").c_str(), 1);
    platform::set_program_folder(program_);
    fs::create_directories(program_ / "emulator" / "qemu");
    fs::copy_file(LAUNCHER_EMULATOR, emulator_);
    keys_.write(program_);
    cloud::quill::install_storage_back_ends();
    server::register_recovery_kind();
    restore_local_kind();
    use_converter(nullptr);
  }
  void TearDown() override {
    guest_.reset();
    platform::registry_store::close_all();
    platform::set_program_folder({});
    platform::set_machine_root({});
    ::unsetenv("VELMOR_MACHINE_ROOT");
  }

  velmor_test::temp_dir dir_{"launchrec"};
  fs::path program_ = dir_ / "program";
  fs::path emulator_ = program_ / "emulator" / "qemu" / "qemu-system-x86_64.exe";
  velmor_test::tls_key_pair keys_;
  std::unique_ptr<velmor_test::port_peer> guest_;
  tessel::windows::com_init com_;
};

TEST_F(launcher_recovery, a_bios_target_converted_inside_the_launcher) {
  // Disk 1 holds data, disk 2 starts (its boot record is marked).
  make_disk(dir_.path(), 1, 8 << 20);
  velmor_test::make_mbr_image(dir_ / "boot.img", 16ull << 20, "label: dos\nstart=2048, type=7, bootable\n");
  velmor_test::add_image_disk(2, dir_ / "boot.img");
  const fs::path script = dir_ / "script.json", calls = dir_ / "calls.jsonl", halted = dir_ / "halted";
  velmor_test::write_file(script, R"({"create": [{"id": "replica-44"}],
      "results": [{"state": 2}, {"state": 1024, "os_name": "Windows Server 2016", "architecture": "amd64",
                   "host_name": "SRV16", "logs": "converted inside"}]})");
  guest_ = std::make_unique<velmor_test::port_peer>(std::vector<std::string>{
      LAUNCHER_PEER, "--gen", GENERATED_PY, "--cert", (program_ / "server.crt").string(), "--key",
      (program_ / "server.key").string(), "--script", script.string(), "--calls", calls.string()});
  ASSERT_GT(guest_->port, 0);
  velmor_test::write_file(program_ / "emulator" / "windows_conv.img",
                          "forward 20007 127.0.0.1:" + std::to_string(guest_->port) + "\nstop " + halted.string() + "\n");

  quill::recovery_job_create_detail d;
  d.replica_id = "replica-44";
  d.os_type = quill::os_type::WINDOWS_OS;
  d.detect_type = quill::detect_type::LOCAL_DISK;
  d.target = quill::target_type::OPENSTACK;
  d.gpt_to_mbr = true;
  d.lun_mapping["disk-a"] = identity_of(1);
  d.lun_mapping["disk-b"] = identity_of(2);
  jobs_test::fake_owner owner;
  owner.console->recovery_detail = d;
  auto job = std::dynamic_pointer_cast<server::recovery_job>(
      server::server_job::create(&owner, job_id, jobs_test::detail_of(quill::job_type::recovery_job, "grp")));
  ASSERT_TRUE(job);
  {
    platform::fake_clock clock;
    platform::scoped_clock use_clock{clock};
    jobs_test::clock_pump pump(clock);
    job->execute();
  }
  const auto m = descs(*job);
  std::string all;
  for (const auto& t : m) all += t + "\n";
  EXPECT_TRUE(has(m, "System converted.")) << all << velmor_test::read_file(calls);
  EXPECT_FALSE(has(m, "Failed to convert system.")) << all;
  quill::job_detail detail;
  job->get_job_detail(detail, boost::posix_time::ptime());
  EXPECT_EQ(detail.v.state, quill::job_state::job_state_finished);
  EXPECT_FALSE(detail.v.is_error);
  EXPECT_EQ(detail.v.boot_disk, "disk-b");
  EXPECT_EQ(detail.v.os_name, "Windows Server 2016");
  EXPECT_EQ(detail.v.architecture, quill::architecture_type::X64);
  EXPECT_EQ(detail.v.host_name, "SRV16");

  // The guest got the job's detail for a BIOS start, then was polled.
  const auto c = lines_of(calls);
  ASSERT_EQ(c.size(), 3u) << velmor_test::read_file(calls);
  EXPECT_NE(c[0].find("\"call\": \"create_recovery_job\""), std::string::npos) << c[0];
  EXPECT_NE(c[0].find("\"replica_id\": \"replica-44\""), std::string::npos) << c[0];
  EXPECT_NE(c[0].find("\"gpt_to_mbr\": true"), std::string::npos) << c[0];
  EXPECT_NE(c[0].find("\"target\": 1,"), std::string::npos) << c[0];
  EXPECT_EQ(c[1], R"({"call": "get_recovery_job_result", "id": "replica-44"})");
  EXPECT_EQ(c[2], c[1]);
  // The emulator opened the launcher image and both disks through the
  // disk table, in the identities' order; both are offline for the target.
  EXPECT_EQ(lines_of(dir_ / "machine" / "logs" / "qemu-system-x86_64.drives"),
            (std::vector<std::string>{"hd0\t" + (program_ / "emulator" / "windows_conv.img").string(),
                                      "hd1\t" + (dir_ / "disk1.img").string(),
                                      "hd2\t" + (dir_ / "boot.img").string()}));
  for (platform::DWORD n : {1u, 2u}) EXPECT_TRUE(platform::disks::find_disk(n)->offline) << n;
  EXPECT_FALSE(tessel::windows::process::find_by_executable_path(emulator_.wstring()));
}

}  // namespace
