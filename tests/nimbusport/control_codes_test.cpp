// The LUN table through the control codes: records packed from the record
// tables, statuses checked against the status table.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "adapter_fixture.hpp"
#include "platform/disks/disk_table.hpp"
#include "test_support.hpp"

using namespace nimbusport_test;
using namespace nimbusport;

namespace {

class control_codes : public adapter_fixture {};

TEST_F(control_codes, requests_that_are_not_ours_or_malformed_get_their_status) {
  bytes probe(4);
  put32(probe, 0, NIMBUSPORT_CTL_PROBE);
  struct {
    const char* what;
    bytes in;
    std::uint32_t ioctl;
    ks::NTSTATUS status;
  } cases[] = {
      {"other device control", probe, 0x4D008, ks::STATUS_INVALID_DEVICE_REQUEST},
      {"input under 4 bytes", bytes(3), IOCTL_MINIPORT_PROCESS_SERVICE_IRP, ks::STATUS_INVALID_PARAMETER},
      {"unknown code", bytes{1, 2, 3, 4}, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, ks::STATUS_INVALID_DEVICE_REQUEST},
      {"remove, short", lun_request(NIMBUSPORT_CTL_REMOVE_LUN, u"a", 103), IOCTL_MINIPORT_PROCESS_SERVICE_IRP,
       ks::STATUS_INVALID_PARAMETER},
      {"remove, empty name", lun_request(NIMBUSPORT_CTL_REMOVE_LUN, u""), IOCTL_MINIPORT_PROCESS_SERVICE_IRP,
       ks::STATUS_INVALID_PARAMETER},
      {"remove, unknown", lun_request(NIMBUSPORT_CTL_REMOVE_LUN, u"none"), IOCTL_MINIPORT_PROCESS_SERVICE_IRP,
       ks::STATUS_OBJECT_NAME_NOT_FOUND},
      {"detach, unknown", lun_request(NIMBUSPORT_CTL_DETACH_DISK, u"none", 88), IOCTL_MINIPORT_PROCESS_SERVICE_IRP,
       ks::STATUS_OBJECT_NAME_NOT_FOUND},
      {"get request, short", bytes{0x14, 0xF0, 0xDA, 0xFC, 0, 0, 0, 0}, IOCTL_MINIPORT_PROCESS_SERVICE_IRP,
       ks::STATUS_INVALID_PARAMETER},
      {"probe", probe, IOCTL_MINIPORT_PROCESS_SERVICE_IRP, ks::STATUS_SUCCESS},
  };
  for (auto& c : cases) {
    reply r = control(c.in, 0, 1, c.ioctl);
    EXPECT_EQ(r.status, c.status) << c.what;
    EXPECT_EQ(r.information, 0u) << c.what;
  }
  // A non-control request.
  sp::service_irp irp;
  irp.major_function = sp::IRP_MJ_READ;
  adapter_->service_request(&irp);
  EXPECT_EQ(irp.status, ks::STATUS_INVALID_DEVICE_REQUEST);
  // LIST_LUNS needs room for one entry.
  bytes list_in(4);
  put32(list_in, 0, NIMBUSPORT_CTL_LIST_LUNS);
  EXPECT_EQ(control(list_in, 111).status, ks::STATUS_INVALID_PARAMETER);
}

TEST_F(control_codes, slots_addresses_names_and_the_sixty_fifth_lun) {
  served_lun first = create_served(u"disk-0");
  ASSERT_EQ(first.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(first.path, 0);
  EXPECT_EQ(first.target, 0);
  EXPECT_EQ(first.lun, 0);
  EXPECT_EQ(first.max_transfer, 4u << 20);
  EXPECT_EQ(std::uint32_t(first.handle), 0u);
  EXPECT_NE(first.handle >> 32, 0u);

  // A used name: refused, the first LUN as it was.
  served_lun again = create_served(u"disk-0", 2048, 1);
  EXPECT_EQ(again.status, ks::STATUS_DEVICE_ALREADY_ATTACHED);
  auto luns = list();
  ASSERT_EQ(luns.size(), 1u);
  EXPECT_EQ(luns[0].size_mib, 1024u);
  EXPECT_EQ(luns[0].mode, 0);
  EXPECT_EQ(luns[0].handle, first.handle);
  EXPECT_EQ(luns[0].present, 1);

  // Letter case makes another name.
  EXPECT_EQ(create_served(u"DISK-0").status, ks::STATUS_SUCCESS);
  for (int i = 2; i < 64; ++i) {
    served_lun s = create_served(u"d" + std::u16string(1, char16_t('A' + i / 26)) + char16_t('a' + i % 26));
    ASSERT_EQ(s.status, ks::STATUS_SUCCESS) << i;
    EXPECT_EQ(s.target, i / 8);
    EXPECT_EQ(s.lun, i % 8);
  }
  EXPECT_EQ(list()[55].target, 1);  // the ninth, listed newest first
  EXPECT_EQ(list()[55].lun, 0);
  EXPECT_EQ(create_served(u"one too many").status, ks::STATUS_INSUFFICIENT_RESOURCES);
  EXPECT_EQ(ext()->lun_count.load(), 64);

  // LIST into room for one: the newest, and the overflow status.
  ks::NTSTATUS status;
  auto one = list(&status, 112);
  EXPECT_EQ(status, ks::STATUS_BUFFER_OVERFLOW);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].target, 7);
  EXPECT_EQ(one[0].lun, 7);
  list(&status);
  EXPECT_EQ(status, ks::STATUS_SUCCESS);
}

TEST_F(control_codes, a_handle_is_refused_after_its_slot_was_reused_and_from_another_connection) {
  served_lun a = create_served(u"a", 1024, 0, /*requestor*/ 7);
  ASSERT_EQ(a.status, ks::STATUS_SUCCESS);
  // Unbound: kind 0 for its creator, not found for anyone else.
  reply r = exchange(a.handle, 0, 0, {}, false, 64, 7);
  EXPECT_EQ(r.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(get32(r.data, 4), 0u);
  EXPECT_EQ(exchange(a.handle, 0, 0, {}, false, 64, 8).status, ks::STATUS_OBJECT_NAME_NOT_FOUND);
  // Guessed handles: another serial, another slot.
  EXPECT_EQ(exchange(a.handle + (1ull << 32), 0, 0, {}, false, 64, 7).status, ks::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(exchange(a.handle + 1, 0, 0, {}, false, 64, 7).status, ks::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(exchange((a.handle & 0xFFFFFFFF00000000ull) + 63, 0, 0, {}, false, 64, 7).status,
            ks::STATUS_OBJECT_NAME_NOT_FOUND);

  // Removing an unbound LUN signals its event and frees the slot at once.
  EXPECT_EQ(remove(u"a"), ks::STATUS_SUCCESS);
  EXPECT_TRUE(a.event->signaled());
  served_lun b = create_served(u"b", 1024, 0, 7);
  ASSERT_EQ(b.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(std::uint32_t(b.handle), std::uint32_t(a.handle));
  EXPECT_NE(b.handle, a.handle);
  EXPECT_EQ(exchange(a.handle, 0, 0, {}, false, 64, 7).status, ks::STATUS_OBJECT_NAME_NOT_FOUND);
  EXPECT_EQ(exchange(b.handle, 0, 0, {}, false, 64, 7).status, ks::STATUS_SUCCESS);
}

TEST_F(control_codes, creation_checks_its_output_name_size_and_event_first) {
  // No room for the reply: no LUN that its caller could never serve.
  auto* event = new ks::event_object();
  std::uint64_t h = handles_.insert(event);
  bytes b = lun_request(NIMBUSPORT_CTL_CREATE_SERVED_LUN, u"quiet");
  put32(b, 84, 1024);
  put64(b, 88, h);
  EXPECT_EQ(control(b, 23).status, ks::STATUS_BUFFER_TOO_SMALL);
  EXPECT_TRUE(list().empty());
  // A handle of nothing.
  put64(b, 88, h + 400);
  EXPECT_EQ(control(b, 24).status, ks::STATUS_INVALID_HANDLE);
  // Size 0 would have no blocks.
  put64(b, 88, h);
  put32(b, 84, 0);
  EXPECT_EQ(control(b, 24).status, ks::STATUS_INVALID_PARAMETER);
  EXPECT_TRUE(list().empty());

  // 40 UTF-8 bytes fit; 41 do not; a name of 40 characters is not terminated.
  std::u16string forty(40, u'x');
  EXPECT_EQ(create_served(forty).status, ks::STATUS_SUCCESS);
  EXPECT_EQ(list()[0].name, forty);
  std::u16string wide = std::u16string(20, u'\u00e9');  // 40 bytes
  EXPECT_EQ(create_served(wide).status, ks::STATUS_SUCCESS);
  EXPECT_EQ(create_served(wide + u"x").status, ks::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(list().size(), 2u);
  handles_.close(h);
}

TEST_F(control_codes, a_stale_unit_keeps_its_slot_and_the_next_creation_moves_on) {
  served_lun a = create_served(u"a");
  ASSERT_EQ(a.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(rescan(), std::vector<int>{0});  // bound by its INQUIRY
  EXPECT_EQ(remove(u"a"), ks::STATUS_SUCCESS);
  ks::wait_work_idle();
  EXPECT_TRUE(list().empty());
  EXPECT_TRUE(a.event->signaled());
  // The port has not rescanned yet: slot 0 still has its unit.
  EXPECT_EQ(create_served(u"b").status, ks::STATUS_INSUFFICIENT_RESOURCES);
  served_lun c = create_served(u"c");
  ASSERT_EQ(c.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(c.lun, 1);
  EXPECT_EQ(rescan(), std::vector<int>{1});
}

// The port rescanning while a LUN it has not bound yet is removed: its
// inquiry binds the unit before the removal looks (which then frees the LUN
// through the unit), or finds the LUN on its way out and binds nothing;
// never a unit left on a freed record.
TEST_F(control_codes, a_lun_removed_while_the_port_rescans_leaves_no_unit_on_it) {
  for (int round = 0; round < 200; ++round) {
    served_lun s = create_served(u"r");
    ASSERT_EQ(s.status, ks::STATUS_SUCCESS) << "round " << round;
    std::thread port([&] { rescan(); });
    EXPECT_EQ(remove(u"r"), ks::STATUS_SUCCESS);
    port.join();
    ks::wait_work_idle();
    ASSERT_TRUE(list().empty());
    EXPECT_TRUE(s.event->signaled());
    // A stale unit of the round gives its slot back here.
    rescan();
  }
}

// The port scanning on in a thread of its own until it goes (a failed
// assertion included).
class scanning_port {
 public:
  explicit scanning_port(std::function<void()> scan)
      : thread_([this, scan] {
          while (!stop_) {
            scan();
            ++scans_;
          }
        }) {}
  ~scanning_port() {
    stop_ = true;
    thread_.join();
  }
  // Waits until `more` scans have ended since the call.
  void wait_for_scans(int more) {
    for (const int seen = scans_.load(); scans_.load() < seen + more;) std::this_thread::yield();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> scans_{0};
  std::thread thread_;
};

// A bound LUN removed while the port keeps scanning (as the host's scan does
// after each bus change): the scan frees the unit as soon as its INQUIRY
// finds the LUN gone, and a new unit of the next empty address may take the
// same memory at once; the removal must be done with the unit before its
// LUN record goes, not after. Nothing here orders the removal's work item
// with the scanning thread, so a touch of the unit after the record went is
// a race with its free (or with the next unit's making) in a thread
// sanitizer's build.
TEST_F(control_codes, a_bound_lun_removed_while_the_port_scans_on_is_let_go_before_its_unit_goes) {
  for (int round = 0; round < 100; ++round) {
    served_lun s = create_served(u"bound");
    ASSERT_EQ(s.status, ks::STATUS_SUCCESS) << "round " << round;
    ASSERT_EQ(rescan(), std::vector<int>{0}) << "round " << round;  // bound by its INQUIRY
    {
      scanning_port port([&] { rescan(); });
      ASSERT_EQ(remove(u"bound"), ks::STATUS_SUCCESS);
      // The record goes on the work item; the port's scans after it free
      // the unit.
      while (!list().empty()) std::this_thread::yield();
      port.wait_for_scans(2);
    }
    ks::wait_work_idle();
    EXPECT_TRUE(s.event->signaled());
    EXPECT_TRUE(rescan().empty());
  }
}

// The port's scan gives every empty address a unit while it asks whether a
// disk is there; a creation meanwhile takes the lowest free slot and must
// not take the scan's question for a unit left over on it. Each creation
// starts while a scan runs, at some address of it.
TEST_F(control_codes, creations_while_the_port_scans_the_empty_addresses_all_succeed) {
  for (int round = 0; round < 5; ++round) {
    std::vector<std::u16string> names;
    {
      scanning_port port([&] { rescan(); });
      for (int i = 0; i < 40; ++i) {
        port.wait_for_scans(1);
        std::u16string name = u"scan-";
        for (char c : std::to_string(i)) name += char16_t(c);
        const served_lun s = create_served(name);
        EXPECT_EQ(s.status, ks::STATUS_SUCCESS) << "round " << round << ", creation " << i;
        if (s.status == ks::STATUS_SUCCESS) names.push_back(name);
      }
    }
    for (const auto& n : names) EXPECT_EQ(remove(n), ks::STATUS_SUCCESS);
    ks::wait_work_idle();
    rescan();  // the removed disks' units go
    ASSERT_TRUE(list().empty());
  }
}

TEST_F(control_codes, attach_checks_its_lengths_disk_and_overlay) {
  velmor_test::temp_dir dir;
  auto image = dir / "backing.img";
  { std::ofstream(image).close(); }
  std::filesystem::resize_file(image, 8 << 20);
  platform::disks::disk_entry d;
  d.number = 5;
  d.backing = image;
  ASSERT_TRUE(platform::disks::save_disk(d));

  auto attach = [&](std::uint32_t disk, std::uint32_t overlay_length, std::size_t sent, std::u16string name) {
    bytes b = lun_request(NIMBUSPORT_CTL_ATTACH_DISK, name, sent);
    put32(b, 84, 1024);
    put32(b, 88, disk);
    put32(b, 92, overlay_length);
    return control(b).status;
  };
  EXPECT_EQ(attach(5, 4, 99, u"d"), ks::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(attach(5, 4096, 100, u"d"), ks::STATUS_INVALID_PARAMETER);  // announces more than it sends
  EXPECT_EQ(attach(5, 0xFFFFFFFF, 100, u"d"), ks::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(attach(6, 4, 100, u"d"), ks::STATUS_INVALID_PARAMETER);     // no such disk
  EXPECT_EQ(attach(5, 0, 100, u"d"), ks::STATUS_INSUFFICIENT_RESOURCES);  // empty overlay
  EXPECT_TRUE(list().empty());
  EXPECT_EQ(sp::devices_outstanding(), 0);
  EXPECT_EQ(attach(5, 4096, 96 + 4096, u"d"), ks::STATUS_SUCCESS);
  EXPECT_EQ(attach(5, 4096, 96 + 4096, u"d"), ks::STATUS_DEVICE_ALREADY_ATTACHED);
  EXPECT_EQ(sp::devices_outstanding(), 1);
  auto luns = list();
  ASSERT_EQ(luns.size(), 1u);
  EXPECT_EQ(luns[0].target, 0);  // the empty overlay gave its slot back

  EXPECT_EQ(create_served(u"s").status, ks::STATUS_SUCCESS);
  EXPECT_EQ(control(lun_request(NIMBUSPORT_CTL_DETACH_DISK, u"s", 88)).status, ks::STATUS_OBJECT_TYPE_MISMATCH);
  EXPECT_EQ(control(lun_request(NIMBUSPORT_CTL_DETACH_DISK, u"d", 88)).status, ks::STATUS_SUCCESS);
  EXPECT_EQ(list().size(), 1u);
  EXPECT_EQ(sp::devices_outstanding(), 0);
}

}  // namespace
