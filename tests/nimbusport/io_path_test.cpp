// The I/O path: served requests and their exchange, merging, short
// buffers, refused data buffers, the disk-backed path behind its overlay,
// resets, the watchdog on a fake clock, and a stress of every path at once.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "adapter_fixture.hpp"
#include "platform/clock.hpp"
#include "platform/disks/disk_table.hpp"
#include "test_support.hpp"

using namespace nimbusport_test;
using namespace nimbusport;

namespace {

class io_path : public adapter_fixture {
 protected:
  // Waits until the LUN's event says work waits.
  bool wait_event(const served_lun& s) { return s.event->wait(5000); }
  // Waits (really) for the work queue, then polls.
  reply poll(const served_lun& s, std::uint32_t buffer = 28 + (4u << 20)) {
    ks::wait_work_idle();
    return exchange(s.handle, 0, 0, {}, false, buffer);
  }
};

TEST_F(io_path, a_served_read_and_write_reach_the_serving_process) {
  served_lun s = create_served(u"served");
  ASSERT_EQ(s.status, ks::STATUS_SUCCESS);
  rescan();
  auto read = start_rw(0, 0, false, 100, 4096);
  ASSERT_TRUE(wait_event(s));
  reply r = poll(s);
  ASSERT_EQ(r.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(r.information, 24u);
  EXPECT_EQ(get32(r.data, 4), kind_read);
  EXPECT_EQ(get64(r.data, 8), 100u);
  EXPECT_EQ(get32(r.data, 16), 4096u);
  std::uint32_t number = get32(r.data, 0);
  EXPECT_EQ(read->completions, 0);

  bytes answer(4096);
  for (std::size_t i = 0; i < answer.size(); ++i) answer[i] = std::uint8_t(i * 7);
  auto write = start_rw(0, 0, true, 7, 1024, 0x5A);
  ks::wait_work_idle();
  reply w = exchange(s.handle, number, 0, answer, true);
  ASSERT_EQ(w.status, ks::STATUS_SUCCESS);
  ASSERT_TRUE(read->wait_done());
  EXPECT_EQ(read->srb.srb_status, sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(read->data, answer);
  // The write came with the completion's answer.
  EXPECT_EQ(get32(w.data, 4), kind_write);
  EXPECT_EQ(get64(w.data, 8), 7u);
  EXPECT_EQ(get32(w.data, 16), 1024u);
  EXPECT_EQ(w.information, 24u + 1024);
  EXPECT_EQ(bytes(w.data.begin() + 20, w.data.begin() + 20 + 1024), bytes(1024, 0x5A));
  // A number nobody has completes nothing; the write's own completes it.
  reply none = exchange(s.handle, 12345, 0, {}, true);
  EXPECT_EQ(none.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(get32(none.data, 4), kind_none);
  EXPECT_EQ(write->completions, 0);
  EXPECT_FALSE(s.event->signaled());
  exchange(s.handle, get32(w.data, 0), 0, {}, true);
  ASSERT_TRUE(write->wait_done());
  EXPECT_EQ(write->srb.srb_status, sp::SRB_STATUS_SUCCESS);
}

TEST_F(io_path, adjacent_writes_merge_only_in_merge_mode_and_a_failure_fails_them_all) {
  for (std::uint8_t mode : {0, 1}) {
    std::u16string name = mode ? u"merging" : u"plain";
    served_lun s = create_served(name, 1024, mode);
    ASSERT_EQ(s.status, ks::STATUS_SUCCESS);
    rescan();
    // Both writes are pending, in this order, before the poll: each is
    // queued by a work item of its own.
    auto first = start_rw(s.target, s.lun, true, 0, 64 << 10, 1);
    ks::wait_work_idle();
    auto second = start_rw(s.target, s.lun, true, 128, 64 << 10, 2);
    ks::wait_work_idle();
    reply r = poll(s);
    ASSERT_EQ(r.status, ks::STATUS_SUCCESS);
    EXPECT_EQ(get32(r.data, 4), kind_write);
    EXPECT_EQ(get64(r.data, 8), 0u);
    if (mode == 1) {
      EXPECT_EQ(get32(r.data, 16), 128u << 10);
      EXPECT_EQ(r.data[20], 1);
      EXPECT_EQ(r.data[20 + (64 << 10)], 2);
      EXPECT_EQ(r.data[20 + (128 << 10) - 1], 2);
      // Status 1: every merged request fails.
      reply done = exchange(s.handle, get32(r.data, 0), 1, {}, true);
      EXPECT_EQ(get32(done.data, 4), kind_none);
      ASSERT_TRUE(first->wait_done() && second->wait_done());
      EXPECT_EQ(first->srb.srb_status, sp::SRB_STATUS_ERROR);
      EXPECT_EQ(second->srb.srb_status, sp::SRB_STATUS_ERROR);
    } else {
      EXPECT_EQ(get32(r.data, 16), 64u << 10);
      reply next = exchange(s.handle, get32(r.data, 0), 0, {}, true);
      EXPECT_EQ(get32(next.data, 4), kind_write);
      EXPECT_EQ(get64(next.data, 8), 128u);
      EXPECT_EQ(get32(next.data, 16), 64u << 10);
      ASSERT_TRUE(first->wait_done());
      EXPECT_EQ(first->srb.srb_status, sp::SRB_STATUS_SUCCESS);
      exchange(s.handle, get32(next.data, 0), 0, {}, true);
      ASSERT_TRUE(second->wait_done());
      EXPECT_EQ(second->srb.srb_status, sp::SRB_STATUS_SUCCESS);
    }
    EXPECT_EQ(remove(name), ks::STATUS_SUCCESS);
    ks::wait_work_idle();
    rescan();
  }
}

TEST_F(io_path, short_exchange_buffers_change_nothing) {
  served_lun s = create_served(u"short", 1024, 0);
  rescan();
  auto read = start_rw(0, 0, false, 0, 8192);
  ks::wait_work_idle();  // queued first
  auto write = start_rw(0, 0, true, 64, 8192, 9);
  reply r = poll(s);
  ASSERT_EQ(get32(r.data, 4), kind_read);
  std::uint32_t number = get32(r.data, 0);
  // The completed read announces 8192 bytes but sends 100: refused, the
  // read stays in flight and the write pending.
  bytes in(128, 0);
  put32(in, 0, NIMBUSPORT_CTL_COMPLETE_AND_GET_REQUEST);
  put64(in, 8, s.handle);
  put32(in, 16, number);
  EXPECT_EQ(control(in, 24 + 8192).status, ks::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(read->completions, 0);
  // Whole read data, but no room for the write's data: nothing moves.
  bytes full(28 + 8192, 3);
  put32(full, 0, NIMBUSPORT_CTL_COMPLETE_AND_GET_REQUEST);
  put64(full, 8, s.handle);
  put32(full, 16, number);
  put32(full, 20, 0);
  EXPECT_EQ(control(full, 24 + 8191).status, ks::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(read->completions, 0);
  reply ok = control(full, 24 + 8192);
  EXPECT_EQ(ok.status, ks::STATUS_SUCCESS);
  ASSERT_TRUE(read->wait_done());
  EXPECT_EQ(read->data, bytes(8192, 3));
  EXPECT_EQ(get32(ok.data, 4), kind_write);
  EXPECT_EQ(ok.information, 24u + 8192);
  EXPECT_EQ(ok.data[20], 9);
  exchange(s.handle, get32(ok.data, 0), 0, {}, true);
  ASSERT_TRUE(write->wait_done());
}

TEST_F(io_path, refused_data_buffers_fail_only_their_own_request) {
  served_lun s = create_served(u"refusals", 1024, 1);
  rescan();
  // A read whose MDL query is refused is completed, as an error.
  auto read = start_rw(0, 0, false, 0, 4096);
  reply r = poll(s);
  sp::inject_original_mdl_refusal(0, 1);
  exchange(s.handle, get32(r.data, 0), 0, bytes(4096, 1), true);
  ASSERT_TRUE(read->wait_done());
  EXPECT_EQ(read->srb.srb_status, sp::SRB_STATUS_ERROR);

  // Three merged writes; the first one's data cannot be had: it fails, the
  // other two come back as a request of their own.
  // (queued one by one, so that they join in this order)
  auto queued = [&](std::uint64_t block, std::uint8_t fill) {
    auto io = start_rw(0, 0, true, block, 4096, fill);
    ks::wait_work_idle();
    return io;
  };
  auto w1 = queued(0, 1);
  auto w2 = queued(8, 2);
  auto w3 = queued(16, 3);
  sp::inject_system_address_refusal(0, 1);
  reply first = poll(s);
  EXPECT_EQ(get32(first.data, 4), kind_none);
  ASSERT_TRUE(w1->wait_done());
  EXPECT_EQ(w1->srb.srb_status, sp::SRB_STATUS_ERROR);
  reply again = poll(s);
  ASSERT_EQ(get32(again.data, 4), kind_write);
  EXPECT_EQ(get64(again.data, 8), 8u);
  EXPECT_EQ(get32(again.data, 16), 8192u);
  EXPECT_EQ(again.data[20], 2);
  EXPECT_EQ(again.data[20 + 4096], 3);
  exchange(s.handle, get32(again.data, 0), 0, {}, true);
  ASSERT_TRUE(w2->wait_done() && w3->wait_done());
  EXPECT_EQ(w2->srb.srb_status, sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(w3->srb.srb_status, sp::SRB_STATUS_SUCCESS);

  // A refused second context: the first is handed out shrunk to itself.
  auto w4 = queued(32, 4);
  auto w5 = queued(40, 5);
  sp::inject_system_address_refusal(1, 1);
  reply shrunk = poll(s);
  EXPECT_EQ(get32(shrunk.data, 16), 4096u);
  EXPECT_EQ(shrunk.information, 24u + 4096);
  ASSERT_TRUE(w5->wait_done());
  EXPECT_EQ(w5->srb.srb_status, sp::SRB_STATUS_ERROR);
  exchange(s.handle, get32(shrunk.data, 0), 0, {}, true);
  ASSERT_TRUE(w4->wait_done());
  EXPECT_EQ(w4->srb.srb_status, sp::SRB_STATUS_SUCCESS);
}

TEST_F(io_path, a_disk_backed_lun_keeps_its_header_in_the_overlay_until_written_back) {
  velmor_test::temp_dir dir;
  auto image = dir / "disk.img";
  std::string original(1 << 20, '\0');
  for (std::size_t i = 0; i < original.size(); ++i) original[i] = char('a' + i % 26);
  velmor_test::write_file(image, original);
  platform::disks::disk_entry d;
  d.number = 2;
  d.backing = image;
  ASSERT_TRUE(platform::disks::save_disk(d));
  bytes attach = lun_request(NIMBUSPORT_CTL_ATTACH_DISK, u"backed", 96 + 4096);
  put32(attach, 84, 1024);
  put32(attach, 88, 2);
  put32(attach, 92, 4096);
  std::memset(attach.data() + 96, 'O', 4096);
  ASSERT_EQ(control(attach).status, ks::STATUS_SUCCESS);
  rescan();

  auto across = start_rw(0, 0, false, 6, 8192);
  ASSERT_TRUE(across->wait_done());
  EXPECT_EQ(across->srb.srb_status, sp::SRB_STATUS_SUCCESS);
  EXPECT_EQ(std::string(across->data.begin(), across->data.begin() + 1024), std::string(1024, 'O'));
  EXPECT_EQ(std::string(across->data.begin() + 1024, across->data.end()), original.substr(4096, 7168));

  auto head = start_rw(0, 0, true, 0, 4096, 'N');
  ASSERT_TRUE(head->wait_done());
  EXPECT_EQ(head->srb.srb_status, sp::SRB_STATUS_SUCCESS);
  auto beyond = start_rw(0, 0, true, 8, 512, 'B');
  ASSERT_TRUE(beyond->wait_done());
  auto back = start_rw(0, 0, false, 0, 4096);
  ASSERT_TRUE(back->wait_done());
  EXPECT_EQ(back->data, bytes(4096, 'N'));
  std::string now = velmor_test::read_file(image);
  EXPECT_EQ(now.substr(0, 4096), original.substr(0, 4096));  // the header only in the overlay
  EXPECT_EQ(now.substr(4096, 512), std::string(512, 'B'));

  // Past the backing's end: an error for that request only.
  auto past = start_rw(0, 0, false, 4096, 512);
  ASSERT_TRUE(past->wait_done());
  EXPECT_EQ(past->srb.srb_status, sp::SRB_STATUS_ERROR);

  bytes detach = lun_request(NIMBUSPORT_CTL_DETACH_DISK, u"backed", 88);
  detach[84] = 1;
  EXPECT_EQ(control(detach).status, ks::STATUS_SUCCESS);
  EXPECT_TRUE(list().empty());  // gone when the request returns
  now = velmor_test::read_file(image);
  EXPECT_EQ(now.substr(0, 4096), std::string(4096, 'N'));
  EXPECT_EQ(now.substr(4608), original.substr(4608));
  EXPECT_EQ(sp::devices_outstanding(), 0);
}

TEST_F(io_path, resets_complete_the_queued_requests_once) {
  served_lun a = create_served(u"a");
  ASSERT_EQ(create_served(u"b").status, ks::STATUS_SUCCESS);
  rescan();
  auto in_flight = start_rw(0, 0, false, 0, 512);
  reply r = poll(a);
  auto pending = start_rw(0, 0, false, 8, 512);
  auto other = start_rw(0, 1, false, 0, 512);
  ks::wait_work_idle();
  sp::SRB reset;
  reset.function = sp::SRB_FUNCTION_RESET_LOGICAL_UNIT;
  adapter_->start_io(&reset);
  EXPECT_EQ(reset.srb_status, sp::SRB_STATUS_SUCCESS);
  ASSERT_TRUE(in_flight->wait_done() && pending->wait_done());
  EXPECT_EQ(in_flight->srb.srb_status, sp::SRB_STATUS_BUSY);
  EXPECT_EQ(pending->srb.srb_status, sp::SRB_STATUS_BUSY);
  EXPECT_EQ(other->completions, 0);
  // The serving process's late completion finds nothing.
  EXPECT_EQ(exchange(a.handle, get32(r.data, 0), 0, bytes(512), true).status, ks::STATUS_SUCCESS);
  sp::SRB device_reset;
  device_reset.function = sp::SRB_FUNCTION_RESET_DEVICE;
  adapter_->start_io(&device_reset);
  ASSERT_TRUE(other->wait_done());
  EXPECT_EQ(other->srb.srb_status, sp::SRB_STATUS_TIMEOUT);
  EXPECT_EQ(in_flight->completions + pending->completions + other->completions, 3);
}

TEST_F(io_path, the_watchdog_removes_served_luns_whose_process_stopped_polling) {
  unload();
  // The adapter's timer waits on the clock: the adapter goes before it.
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  load();
  struct reload {
    io_path* t;
    ~reload() { t->unload(); }
  } reload_before_clock_goes{this};
  served_lun bound = create_served(u"bound");
  served_lun polled = create_served(u"polled");
  rescan();  // both bound at 0 s
  clock.advance(std::chrono::seconds(5));
  served_lun late = create_served(u"late");  // never bound, created at 5 s
  auto io = start_rw(bound.target, bound.lun, false, 0, 512);
  ks::wait_work_idle();
  auto names = [&] {
    std::vector<std::u16string> v;
    for (auto& e : list()) v.push_back(e.name);
    return v;
  };
  int seconds = 5;
  auto run_to = [&](int until) {
    for (; seconds < until; ++seconds) {
      if (seconds % 10 == 0) exchange(polled.handle, 0, 0, {}, false, 64);
      clock.advance(std::chrono::seconds(1));
      while (adapter_->timer_firing()) std::this_thread::yield();
      ks::wait_work_idle();
    }
  };
  // Rounds at 30 s (25 s unbound: stays) and 60 s (55 s: goes).
  run_to(59);
  EXPECT_EQ(names().size(), 3u);
  EXPECT_FALSE(late.event->signaled());
  run_to(60);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"polled", u"bound"}));
  EXPECT_TRUE(late.event->signaled());
  // Then 61 s, 91 s, 121 s: "bound" last polled (bound) at 0 s goes at 121 s,
  // its read failed; "polled" polls every 10 s and stays.
  run_to(120);
  EXPECT_EQ(names().size(), 2u);
  EXPECT_EQ(io->completions, 0);
  run_to(121);
  EXPECT_EQ(names(), (std::vector<std::u16string>{u"polled"}));
  ASSERT_TRUE(io->wait_done());
  EXPECT_EQ(io->srb.srb_status, sp::SRB_STATUS_ERROR);
  EXPECT_TRUE(bound.event->signaled());
  EXPECT_EQ(exchange(bound.handle, 0, 0, {}, false, 64).status, ks::STATUS_OBJECT_NAME_NOT_FOUND);

  // REMOVE_LUN: the serving process is woken, its next call fails.
  polled.event->reset();
  ASSERT_EQ(remove(u"polled"), ks::STATUS_SUCCESS);
  ks::wait_work_idle();
  EXPECT_TRUE(polled.event->signaled());
  EXPECT_EQ(exchange(polled.handle, 0, 0, {}, false, 64).status, ks::STATUS_OBJECT_NAME_NOT_FOUND);
}

TEST_F(io_path, several_expired_luns_go_one_per_second) {
  unload();
  // The adapter's timer waits on the clock: the adapter goes before it.
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  load();
  struct reload {
    io_path* t;
    ~reload() { t->unload(); }
  } reload_before_clock_goes{this};
  for (char16_t c : std::u16string(u"abc")) create_served(std::u16string(1, c));
  auto step = [&] {
    clock.advance(std::chrono::seconds(1));
    while (adapter_->timer_firing()) std::this_thread::yield();
    ks::wait_work_idle();
  };
  for (int i = 0; i < 59; ++i) step();
  EXPECT_EQ(list().size(), 3u);
  step();
  EXPECT_EQ(list().size(), 2u);
  step();
  EXPECT_EQ(list().size(), 1u);
  step();
  EXPECT_TRUE(list().empty());
}

// The watchdog and a REMOVE_LUN going for one expired LUN at the same
// instant, round after round, the removal started at a spread of instants
// around the watchdog's: one of them removes it and the other finds it
// gone; the record and its event are let go once (a second free stops the
// pool), and the slot is free for the next round. Unbound (30 s) and bound
// (120 s without a poll) LUNs.
TEST_F(io_path, the_watchdog_and_a_removal_racing_for_one_expired_lun_let_it_go_once) {
  unload();
  // The adapter's timer waits on the clock: the adapter goes before it.
  platform::fake_clock clock;
  platform::scoped_clock use(clock);
  load();
  struct reload {
    io_path* t;
    ~reload() { t->unload(); }
  } reload_before_clock_goes{this};
  struct kind {
    const char* name;
    bool bound;
    int seconds;
  };
  constexpr int rounds = 400;
  // The removal starts up to this long after time moves; the watchdog's own
  // way from the timer to the LUN list lies inside it.
  constexpr int spread_ns = 2000000;
  std::minstd_rand rng(75);
  for (const kind& k : {kind{"unbound", false, 31}, kind{"bound", true, 121}}) {
    SCOPED_TRACE(k.name);
    for (int round = 0; round < rounds; ++round) {
      SCOPED_TRACE(round);
      served_lun s = create_served(u"racing");
      ASSERT_EQ(s.status, ks::STATUS_SUCCESS);
      ASSERT_EQ(s.target * 8 + s.lun, 0) << "the slot of the last round is still taken";
      if (k.bound) {
        ASSERT_EQ(rescan(), (std::vector<int>{0}));
      }
      const auto delay = std::chrono::nanoseconds(rng() % spread_ns);
      std::atomic<bool> go{false};
      ks::NTSTATUS removed = 0;
      std::thread remover([&] {
        while (!go.load()) {
        }
        const auto until = std::chrono::steady_clock::now() + delay;
        while (std::chrono::steady_clock::now() < until) {
        }
        removed = remove(u"racing");
      });
      go = true;
      clock.advance(std::chrono::seconds(k.seconds));
      remover.join();
      while (adapter_->timer_firing()) std::this_thread::yield();
      ks::wait_work_idle();
      EXPECT_TRUE(removed == ks::STATUS_SUCCESS || removed == ks::STATUS_OBJECT_NAME_NOT_FOUND) << removed;
      ASSERT_TRUE(list().empty());
      ASSERT_EQ(ext()->lun_count.load(), 0);
      EXPECT_TRUE(s.event->signaled());
      rescan();  // the port lets the unit of a removed LUN go
    }
  }
}

// Four serving loops on one LUN, eight threads starting reads and writes,
// removals, resets and re-creations racing: every request completes once
// (the port aborts on a second completion) and none is lost.
TEST_F(io_path, every_request_completes_exactly_once_under_races) {
  constexpr int rounds = 6, starters = 8, per_starter = 24;
  for (int round = 0; round < rounds; ++round) {
    served_lun s = create_served(u"stress", 64, std::uint8_t(round % 2));
    ASSERT_EQ(s.status, ks::STATUS_SUCCESS) << round;
    rescan();
    std::atomic<bool> stop{false};
    std::vector<std::thread> servers;
    for (int i = 0; i < 4; ++i) {
      servers.emplace_back([&, i] {
        std::uint32_t number = 0;
        bool have = false;
        bytes reply_data;
        while (!stop) {
          reply r = exchange(s.handle, number, 0, reply_data, have, 28 + (4u << 20));
          if (r.status != ks::STATUS_SUCCESS) break;
          have = get32(r.data, 4) != kind_none;
          number = get32(r.data, 0);
          reply_data.assign(have && get32(r.data, 4) == kind_read ? get32(r.data, 16) : 0, std::uint8_t(i));
          if (!have) s.event->wait(5);
        }
      });
    }
    std::vector<std::unique_ptr<async_io>> ios[starters];
    std::vector<std::thread> threads;
    for (int t = 0; t < starters; ++t) {
      threads.emplace_back([&, t] {
        std::minstd_rand rng(t * 31 + round);
        for (int k = 0; k < per_starter; ++k) {
          std::uint64_t block = rng() % 1000;
          ios[t].push_back(start_rw(0, 0, rng() % 2, block, 512 * (1 + rng() % 16), 1));
          if (k % 8 == 7) {
            sp::SRB reset;
            reset.function = (rng() % 2) ? sp::SRB_FUNCTION_RESET_LOGICAL_UNIT : sp::SRB_FUNCTION_RESET_DEVICE;
            adapter_->start_io(&reset);
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    if (round % 2) remove(u"stress");  // racing the serving loops
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    remove(u"stress");
    ks::wait_work_idle();
    stop = true;
    for (auto& th : servers) th.join();
    for (auto& v : ios)
      for (auto& io : v) {
        ASSERT_TRUE(io->wait_done()) << "a request was never completed";
        EXPECT_EQ(io->completions, 1);
      }
    EXPECT_TRUE(list().empty());
    rescan();
  }
}

}  // namespace
