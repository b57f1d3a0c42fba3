// A snapshot pass's surroundings for tests: a platform of sparse volume and
// snapshot files behind the connector interface (attachments, volumes made
// from snapshots, changed blocks as the 64 KiB pieces where two snapshot
// files differ), the disks of this machine as the storage library would
// list them, and an intake that keeps every batch it is given and can be
// told to refuse a close or to slow down.
#pragma once
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>

#include "common/disk/direct_io_rw.hpp"
#include "intake_stub.hpp"
#include "server/cloud/cloud_op.hpp"
#include "storage_fakes.hpp"
#include "test_support.hpp"

namespace snapshot_test {

namespace fs = std::filesystem;
using namespace server::clouds;
constexpr std::uint64_t KiB = 1024, MiB = 1 << 20;

// The same seed gives the same bytes, so a test can rebuild its data instead of storing it. Only
// whole 8-byte words are filled: for a size of 20 the loop writes 0 to 15 and the last 4 bytes
// stay zero.
inline std::string noise(std::uint64_t size, unsigned seed) {
  std::mt19937_64 gen(seed);
  std::string s(size, '\0');
  for (std::uint64_t i = 0; i + 8 <= size; i += 8) {
    std::uint64_t v = gen();
    std::memcpy(&s[i], &v, 8);
  }
  return s;
}

// A file that cannot be opened reads as an empty string, not as an error.
inline std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void write_at(const fs::path& p, std::uint64_t at, const std::string& bytes) {
  // Opening for both input and output keeps the bytes around the patch; output alone would
  // truncate the file. This mode does not create a file, so the volume must have been seeded
  // first.
  std::fstream f(p, std::ios::binary | std::ios::in | std::ios::out);
  f.seekp(static_cast<std::streamoff>(at));
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A disk of this machine as the storage library lists it.
struct listed_disk : velmor_test::fake_disk {
  std::wstring serial;
  bool system = false, boot = false;
  std::uint64_t bytes = 0;
  std::wstring serial_number() override { return serial; }
  bool is_system() override { return system; }
  bool is_boot() override { return boot; }
  std::uint64_t size() override { return bytes; }
};

// A volume is a record in `volumes` plus a file of the same id, and a snapshot likewise. The
// methods that touch this state take `m`, which is not recursive, so none of them may call another
// that locks. The snapshot and volume calls copy whole files, so the pieces the job reads are real
// bytes on disk.
class memory_cloud : public cloud_op {
 public:
  // The machine runs from its own boot volume, attached first.
  memory_cloud(fs::path root, std::string vm) : machine(std::move(vm)), root_(std::move(root)) {
    fs::create_directories(root_ / "volumes");
    fs::create_directories(root_ / "snapshots");
    cloud_type = "Memory";
    // The boot volume gets a record and an attachment but no file, so it can be listed but there
    // is nothing to read behind it.
    volumes[boot_volume] = {1, "in-use", "boot"};
    attachments[machine][boot_volume] = "/dev/vda";
  }
  const std::string boot_volume = "vol-boot-of-the-appliance";

  struct volume {
    std::uint64_t size = 0;
    std::string status = "available";
    std::string name;
  };
  struct snapshot {
    std::string volume;
    cloud_snapshot_info info;
  };

  fs::path volume_file(const std::string& id) const { return root_ / "volumes" / id; }
  fs::path snapshot_file(const std::string& id) const { return root_ / "snapshots" / id; }

  // Seeding an id again replaces both its bytes and its record.
  void seed(const std::string& id, const std::string& bytes) {
    std::lock_guard g(m);
    std::ofstream(volume_file(id), std::ios::binary) << bytes;
    volumes[id] = {bytes.size(), "available", "vol " + id};
  }
  // A snapshot of the volume as it is now, tagged with the set id.
  std::string take(const std::string& volume_id, const std::string& set, const std::string& time) {
    std::lock_guard g(m);
    // Snapshots and made volumes draw on one counter, so no number is used twice: a first snapshot
    // is snap-1 and a volume then made from it vol-made-2.
    std::string id = "snap-" + std::to_string(++counter_);
    // The copy freezes the bytes: a later `write_at` on the volume does not reach the snapshot,
    // which is what gives two snapshots something to differ in. It throws if the volume has no
    // file.
    fs::copy_file(volume_file(volume_id), snapshot_file(id));
    cloud_snapshot_info s;
    s.id = id;
    s.volume_id = volume_id;
    s.size = volumes[volume_id].size;
    s.name = "n-" + id;
    s.status = "available";
    s.snapshot_id = set;
    s.snapshot_time = time;
    s.created_at = time;
    snapshots[id] = {volume_id, s};
    return id;
  }
  // The disks this machine lists: one per attachment of the machine, and
  // the machine's own disks.
  std::shared_ptr<velmor_test::fake_storage> listing() {
    std::lock_guard g(m);
    auto s = std::make_shared<velmor_test::fake_storage>();
    for (auto& d : own) s->disks.push_back(d);
    // Numbers follow the order of the volume ids, not of attaching: with vol-a attached beside the
    // boot volume, vol-a is 10 and the boot volume 11. A number can therefore mean another volume
    // after the next listing.
    std::uint32_t n = 10;
    for (const auto& [vol, device] : attachments[machine]) {
      auto d = std::make_shared<listed_disk>();
      d->disk_number = n;
      // The serial is cut to 20 characters exactly as in `list_vm_volumes`; the two must stay
      // alike or the job cannot match a disk to its volume. Ids that agree in their first 20
      // characters would share a serial.
      d->serial = std::wstring(vol.begin(), vol.begin() + std::min<std::size_t>(20, vol.size()));
      d->bytes = volumes[vol].size;
      d->system = d->boot = vol == boot_volume;
      // Remembered for `open_number`, which knows a disk only by the number given here.
      numbers[n] = vol;
      s->disks.push_back(d);
      ++n;
    }
    ++listings;
    return s;
  }
  // Opens the file of the volume that last had this number in a listing; a number never listed
  // gives null. The lock covers the lookup alone, not the opening.
  std::shared_ptr<disk::universal_rw> open_number(std::uint32_t n) {
    std::string vol;
    {
      std::lock_guard g(m);
      if (!numbers.count(n)) return nullptr;
      vol = numbers[n];
    }
    return disk::direct_io_rw::open(volume_file(vol).wstring(), true);
  }

  bool authenticate() override { return true; }
  std::string create_snapshot(std::string, std::string, std::string, metadata_map) override { return {}; }
  bool delete_snapshot(std::string) override { return true; }
  std::string get_snapshot_status(std::string id) override {
    std::lock_guard g(m);
    // The count comes first because `operator[]` would add an empty snapshot for an unknown id.
    return snapshots.count(id) ? snapshots[id].info.status : std::string();
  }
  std::shared_ptr<cloud_snapshot_info> get_snapshot_info(std::string id) override {
    std::lock_guard g(m);
    if (!snapshots.count(id)) return nullptr;
    // The caller gets a copy, so a status changed later by a test shows only when the info is
    // asked for again.
    return std::make_shared<cloud_snapshot_info>(snapshots[id].info);
  }
  std::string create_volume_from_snapshot(std::string snap, std::string name, std::uint64_t size, std::string,
                                          metadata_map meta, std::string) override {
    std::lock_guard g(m);
    ++create_calls;
    // Refused calls are counted too: with 5 failures set, calls 1 to 5 return no id and the sixth
    // makes the volume, leaving `create_calls` at 6.
    if (create_failures > 0) {
      --create_failures;
      return {};
    }
    if (!snapshots.count(snap)) return {};
    std::string id = "vol-made-" + std::to_string(++counter_);
    fs::copy_file(snapshot_file(snap), volume_file(id));
    // The recorded size is the one asked for, not that of the copied file, and the status is
    // whatever the test chose, so a volume can be born in "error".
    volumes[id] = {size, new_volume_status, name};
    made_metadata = meta;
    return id;
  }
  // Deleting an unknown volume succeeds as well, and the error code keeps a missing file from
  // throwing. Attachments are not touched, so a volume never detached still shows there.
  bool delete_volume(std::string id) override {
    std::lock_guard g(m);
    ++delete_calls;
    volumes.erase(id);
    std::error_code ec;
    fs::remove(volume_file(id), ec);
    return true;
  }
  bool attach_volume(std::string vm, std::string id, std::string& device) override {
    std::lock_guard g(m);
    if (!volumes.count(id) || refuse_attach) return false;
    // A device name already in use is counted but the attach goes on, so a test sees the clash in
    // `device_clashes` afterwards.
    for (const auto& [v, d] : attachments[vm])
      if (d == device) ++device_clashes;
    attachments[vm][id] = device;
    attach_devices.push_back(device);
    return true;
  }
  bool detach_volume(std::string vm, std::string id) override {
    std::lock_guard g(m);
    attachments[vm].erase(id);
    return true;
  }
  attachment_map list_vm_volumes(std::string vm) override {
    std::lock_guard g(m);
    attachment_map out;
    for (const auto& [v, d] : attachments[vm])
      out[v] = {d, "{ \"serial_number\": \"" + v.substr(0, 20) + "\" }"};
    return out;
  }
  std::pair<std::string, std::uint64_t> get_volume_info(std::string id) override {
    std::lock_guard g(m);
    if (!volumes.count(id)) return {"", 0};
    return {volumes[id].name, volumes[id].size};
  }
  snapshot_list list_snapshots(std::vector<std::string> ids, bool checkpoints) override {
    std::lock_guard g(m);
    snapshot_list out;
    // Snapshots come in the text order of their ids, not by time: snap-10 precedes snap-2. Those
    // without a set id are left out, as are those whose checkpoint flag is not the one asked for.
    for (const auto& [id, s] : snapshots) {
      if (std::find(ids.begin(), ids.end(), s.volume) == ids.end()) continue;
      if (s.info.snapshot_id.empty() || s.info.is_checkpoint != checkpoints) continue;
      out[s.volume].push_back(std::make_shared<cloud_snapshot_info>(s.info));
    }
    return out;
  }
  std::string get_volume_status(std::string id) override {
    std::lock_guard g(m);
    return volumes.count(id) ? volumes[id].status : std::string();
  }
  std::string get_volume_image(std::string id) override { return "volume-" + id; }
  bool verify() override { return changed_blocks; }
  // The 64 KiB pieces where the base's file and the target's differ; the
  // whole volume, and true, without a base.
  bool get_changed_blocks(std::string, std::shared_ptr<disk::universal_rw>&, std::string base, std::string target,
                          changed_ranges& ranges) override {
    std::lock_guard g(m);
    ++changed_calls;
    changed_bases.push_back(base);
    std::string t = read_all(snapshot_file(target));
    // A base that is named but unknown counts as no base.
    if (base.empty() || !snapshots.count(base)) {
      ranges.emplace_back(0, t.size());
      return true;
    }
    std::string b = read_all(snapshot_file(base));
    // The last piece may be short: a target of 160 KiB is compared as 64, 64 and 32 KiB. Differing
    // neighbours are reported as separate ranges.
    for (std::uint64_t at = 0; at < t.size(); at += 64 * KiB) {
      std::uint64_t n = std::min<std::uint64_t>(64 * KiB, t.size() - at);
      // A piece the base does not fully cover counts as changed. Testing the size first also keeps
      // `compare` from throwing on a start beyond the base's end.
      if (b.size() < at + n || b.compare(at, n, t, at, n) != 0) ranges.emplace_back(at, n);
    }
    return false;
  }

  // Public so that a test can hold it while changing the maps under a running job.
  std::mutex m;
  std::string machine;
  std::map<std::string, volume> volumes;
  std::map<std::string, snapshot> snapshots;
  // Machine, then volume id, then device name.
  std::map<std::string, std::map<std::string, std::string>> attachments;
  std::map<std::uint32_t, std::string> numbers;
  std::vector<std::shared_ptr<listed_disk>> own;
  std::vector<std::string> attach_devices;
  std::vector<std::string> changed_bases;
  metadata_map made_metadata;
  std::string new_volume_status = "available";
  bool changed_blocks = false;
  bool refuse_attach = false;
  int create_failures = 0;
  int create_calls = 0, delete_calls = 0, changed_calls = 0, listings = 0, device_clashes = 0;

 private:
  fs::path root_;
  int counter_ = 0;
};

// The intake, keeping what it is given; a close can be refused and writes
// slowed.
class capturing_intake : public server::test::intake {
 public:
  using intake::intake;
  int32_t write(const std::string& id, const int64_t start, const std::string& buffer) override {
    // The batch is kept before the real intake sees it, so it is recorded whatever that write
    // returns.
    keep(start, buffer, static_cast<std::int32_t>(buffer.size()), false);
    return intake::write(id, start, buffer);
  }
  int32_t write2(const std::string& id, const int64_t start, const std::string& buffer, const int32_t bytes,
                 const bool compressed) override {
    keep(start, buffer, bytes, compressed);
    return intake::write2(id, start, buffer, bytes, compressed);
  }
  bool close2(const std::string& id, const bool canceled, const bool checkpoint) override {
    // `close` and `close2` share the count: at 1, the next close by either is refused and the one
    // after goes through. A refused close never reaches the real intake, so the image can still be
    // closed by a retry.
    if (refuse_closes > 0) {
      --refuse_closes;
      return false;
    }
    return intake::close2(id, canceled, checkpoint);
  }
  bool close(const std::string& id, const bool canceled) override {
    if (refuse_closes > 0) {
      --refuse_closes;
      return false;
    }
    return intake::close(id, canceled);
  }

  struct batch {
    std::int64_t start;
    std::string bytes;
    // The size the writer gave; for a compressed batch the tests expand `bytes` to this length.
    std::int32_t size;
    bool compressed;
  };
  // Returns a copy, so a test can walk the batches while workers still write.
  std::vector<batch> batches() {
    std::lock_guard g(m_);
    return batches_;
  }
  std::atomic<int> refuse_closes{0};
  std::atomic<int> delay_ms{0};
  // Called at every write, on the writing thread (set before the copy).
  std::function<void()> on_write;

 private:
  void keep(std::int64_t start, const std::string& bytes, std::int32_t size, bool compressed) {
    // The hook and the delay run before the lock is taken, so slowed writers do not hold up each
    // other and a hook may itself call `batches`.
    if (on_write) on_write();
    if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms.load()));
    std::lock_guard g(m_);
    // Batches stand in the order the writing threads got the lock, which need not be the order of
    // their data on the disk.
    batches_.push_back({start, bytes, size, compressed});
  }
  std::mutex m_;
  std::vector<batch> batches_;
};

}  // namespace snapshot_test
