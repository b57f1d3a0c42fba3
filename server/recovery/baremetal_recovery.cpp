#include "server/recovery/baremetal_recovery.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "common/connections/service_op.hpp"
#include "common/disk/direct_io_rw.hpp"
#include "common/disk/disk_uri.hpp"
#include "common/disk/partition_table.hpp"
#include "common/image_format/image_records.hpp"
#include "image_operation_service.h"
#include "server/jobs/progress_steps.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;

namespace {

using appliance = quill::thrift_connect<quill::image_operation_serviceClient>;
using range_ptr = std::shared_ptr<quill::data_checksum>;

std::unique_ptr<appliance> connect_appliance(const std::string& server, bool tls) {
  auto c = std::make_unique<appliance>(tls ? baremetal_recovery::tls_port : baremetal_recovery::plain_port, server);
  const bool opened = tls ? c->open(tessel::windows::get_module_folder(), "image_operation", true)
                          : c->open(std::wstring(), std::string(), true);
  if (!opened) return nullptr;
  return c;
}

// The bytes of disk `number` of the machine; 0 when unknown.
std::uint64_t disk_size(std::int32_t number) {
  if (number < 0) return 0;
  try {
    if (auto storage = tessel::windows::storage::get_local())
      if (auto d = storage->get_disk(static_cast<std::uint32_t>(number))) return d->size();
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
  }
  return 0;
}

}  // namespace

// The copy of one disk: its ranges, its workers and what they share.
struct baremetal_copy {
  std::string server, id, disk;
  std::mutex queue_lock;
  std::deque<range_ptr> pending;
  std::list<range_ptr> in_flight;
  std::deque<range_ptr> failed;
  std::mutex wake_lock;
  std::condition_variable wake;
  std::atomic<bool> stopping{false};
  std::shared_ptr<data_block> header;
  std::mutex header_lock;
  baremetal_recovery* recovery = nullptr;
  std::uint64_t& total;
  std::uint64_t& done;
  std::uint64_t& progress;
  std::uint64_t& deduplicated;
  // Said outside the queue's lock, in order, over all disks.
  progress_steps& steps;
  bool deduplicate = false;
  bool tls = false;
  disk::universal_rw_ptr target;

  baremetal_copy(std::uint64_t& total, std::uint64_t& done, std::uint64_t& progress, std::uint64_t& deduplicated,
                 progress_steps& steps)
      : total(total), done(done), progress(progress), deduplicated(deduplicated), steps(steps) {}

  disk_recovery_owner& job() { return recovery->job; }

  void fail(const range_ptr& r) {
    stopping = true;
    std::lock_guard g(queue_lock);
    failed.push_back(r);
  }

  // The block of the range from the appliance: exactly the range's bytes,
  // empty with nothing_to_write when the appliance has nothing for it.
  // False when there is no valid block.
  bool fetch(appliance& connection, const quill::data_checksum& r, const std::string& checksum, std::string& bytes,
             bool& nothing_to_write) {
    if (r.start < 0 || r.length <= 0) return false;
    std::string answer;
    bool called = connection.invoke([&] {
      if (checksum.empty())
        connection.client()->read_baremetal_recovery_data(answer, id, disk, r.start, r.length);
      else
        connection.client()->read_baremetal_recovery_data_ex(answer, id, disk, r.start, r.length, checksum);
    });
    if (!called) return false;
    image_block block;
    std::istringstream in(answer);
    if (!block.load(in, true)) return false;
    if (block.start != static_cast<std::uint64_t>(r.start) || block.length != static_cast<std::uint32_t>(r.length)) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                        L"The appliance answered the range (start: %llu, length: %d) with (start: %llu, length: %u).",
                        static_cast<std::uint64_t>(r.start), r.length, block.start, block.length);
      return false;
    }
    nothing_to_write = block.stored().empty();
    if (nothing_to_write) {
      bytes.clear();
      return true;
    }
    try {
      bytes = block.expand();
    } catch (const std::exception& e) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
      return false;
    }
    return bytes.size() == static_cast<std::size_t>(r.length);
  }

  bool write_plain(std::uint64_t at, const char* data, std::size_t length) {
    std::uint32_t written = 0;
    return target->write(at, data, static_cast<std::uint32_t>(length), written) && written == length;
  }

  bool write(std::uint64_t start, const std::string& bytes) {
    if (header && start < header->length) {
      std::lock_guard g(header_lock);
      const std::uint64_t n = std::min<std::uint64_t>(header->length, start + bytes.size()) - start;
      std::copy_n(bytes.data(), n, header->data.begin() + static_cast<std::ptrdiff_t>(start));
      if (n < bytes.size() && !write_plain(start + n, bytes.data() + n, bytes.size() - n)) return false;
      auto folder = recovery->jobs_folder;
      return folder && folder->write_file(local_disk_recovery::header_file_name, *header);
    }
    return write_plain(start, bytes.data(), bytes.size());
  }

  void replicate() {
    auto connection = connect_appliance(server, tls);
    if (!connection) {
      stopping = true;
      {
        std::lock_guard g(queue_lock);
        failed.push_back(std::make_shared<quill::data_checksum>());
      }
      job().record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                           message_format("Unable to connect to the appliance's storage service %1%.", {server}));
      end();
      return;
    }
    range_ptr current;
    bool last_ok = true;
    bool counts_deduplicated = false;
    while (true) {
      std::unique_lock lk(queue_lock);
      std::int64_t reached = -1;
      if (current) {
        if (!last_ok) {
          stopping = true;
          failed.push_back(current);
          break;
        }
        in_flight.remove(current);
        done += static_cast<std::uint64_t>(current->length);
        if (counts_deduplicated) deduplicated += static_cast<std::uint64_t>(current->length);
        // With nothing to copy there is no step to report.
        if (total != 0) {
          const std::uint64_t p = done * 20 / total * 5;
          if (p != progress) {
            progress = p;
            reached = static_cast<std::int64_t>(p);
          }
        }
        current.reset();
      }
      const bool over = pending.empty() || stopping || job().is_interrupted();
      if (!over) {
        current = pending.front();
        pending.pop_front();
        in_flight.push_back(current);
      }
      lk.unlock();
      // Said after the queue's lock is left: the other workers go on.
      if (reached >= 0)
        steps.say(reached, [&](std::int64_t p) {
          job().record_message(0, message_format("Progress : %1%", {std::to_string(p) + "%"}));
        });
      if (over) break;
      counts_deduplicated = false;

      const std::uint64_t start = static_cast<std::uint64_t>(current->start);
      std::string checksum;
      if (deduplicate && (!header || start >= header->length) && current->length > 0) {
        std::string existing;
        if (target->read(start, static_cast<std::uint32_t>(current->length), existing))
          checksum = tessel::md5_hex(existing);
      }
      std::string bytes;
      bool nothing = false;
      if (!fetch(*connection, *current, checksum, bytes, nothing)) {
        job().record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                             "Bare Metal recovery process failed to read data from storage service.");
        last_ok = false;
        continue;
      }
      if (nothing) {
        counts_deduplicated = !checksum.empty();
        continue;
      }
      bool written = false;
      try {
        written = write(start, bytes);
      } catch (const std::exception& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", tessel::from_utf8(e.what()));
      } catch (...) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown Exception");
      }
      if (!written) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR,
                          L"Unable to restore data into target disk (%s). (start: %llu, length: %llu)", target->path(),
                          start, static_cast<std::uint64_t>(current->length));
        job().record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                             message_format("Bare Metal recovery process failed to replicate data into target disk %1%.",
                                            {tessel::to_utf8(target->path())}));
        fail(current);
        break;
      }
    }
    end();
    connection->close_transport();
  }

  void end() {
    std::lock_guard g(wake_lock);
    wake.notify_all();
  }
};

baremetal_recovery::baremetal_recovery(disk_recovery_owner& job, const detail_type& detail)
    : disk_recovery(job, detail), local_disk_recovery(job, detail) {}

baremetal_recovery::~baremetal_recovery() = default;

std::string baremetal_recovery::recovery_id() const { return tessel::to_utf8(job.get_id()).substr(0, 36); }

disk::universal_rw_ptr baremetal_recovery::open_target_disk(const std::string& name) {
  const std::int32_t number = disk_number(name);
  if (number < 0) return nullptr;
  return disk::direct_io_rw::open(tessel::wformat(L"\\\\.\\PhysicalDrive%d", number), false, false, false);
}

bool baremetal_recovery::open() {
  tessel::plain_trace_scope scope(L"baremetal_recovery::open");
  const std::string id = recovery_id();
  const std::string server = detail.options.ceph.server;
  auto key_of = [&](std::size_t i) { return id + "-" + std::to_string(i); };

  if (detail.disks.empty()) {
    for (const auto& [name, identity] : detail.lun_mapping) detail.disks.push_back(name);
    detail.__isset.disks = true;
  }
  quill::baremetal_recovery_parameter parameter;
  parameter.id = id;
  for (std::size_t i = 0; i < detail.disks.size(); ++i) {
    const disk::disk_uri_ex identity(detail.lun_mapping[detail.disks[i]]);
    quill::baremetal_recovery_disk d;
    d.image = identity.path.rfind("ceph://", 0) == 0 ? identity.path.substr(7) : identity.image;
    d.snapshot = identity.snapshot;
    d.name = key_of(i);
    parameter.disks.push_back(d);
  }

  const bool tls = detail.options.ceph.__isset.ssl_rpc && detail.options.ceph.ssl_rpc;
  auto connection = connect_appliance(server, tls);
  if (!connection) {
    job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                       message_format("Unable to connect to the appliance's storage service %1%.", {server}));
    return false;
  }

  // A header left by an earlier run would present the old first MiB.
  {
    std::error_code ec;
    const fs::path header = platform::host_path(tessel::windows::get_module_folder()) / "jobs" / platform::host_path(header_file_name);
    fs::remove(header, ec);
    fs::remove(fs::path(header.string() + ".bk"), ec);
  }
  if (!local_disk_recovery::open()) return false;

  std::map<std::string, std::vector<quill::data_checksum>> ranges;
  if (!connection->invoke([&] { connection->client()->init_baremetal_recovery(ranges, parameter); })) {
    job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                       message_format("Unable to retrieve data range information from the appliance's storage service %1%.",
                                      {server}));
    return false;
  }
  job.record_message(0, "Bare Metal recovery process is replicating data into target machine.");

  std::uint64_t total = 0, done = 0, progress = 0, deduplicated = 0;
  progress_steps steps;
  for (const auto& [key, list] : ranges)
    for (const auto& r : list)
      if (r.length > 0) total += static_cast<std::uint64_t>(r.length);
  bool answer = false;
  for (std::size_t i = 0; i < detail.disks.size(); ++i) {
    const std::string& name = detail.disks[i];
    auto found = ranges.find(key_of(i));
    if (found == ranges.end()) continue;
    auto target = open_target_disk(name);
    if (!target) {
      // A target that cannot be written cannot be counted as copied.
      const std::int32_t number = disk_number(name);
      const std::string shown =
          number < 0 ? name : tessel::to_utf8(tessel::wformat(L"\\\\.\\PhysicalDrive%d", number));
      job.record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                         message_format("Bare Metal recovery process failed to replicate data into target disk %1%.",
                                        {shown}));
      answer = false;
      break;
    }
    baremetal_copy copy(total, done, progress, deduplicated, steps);
    copy.server = server;
    copy.id = id;
    copy.disk = key_of(i);
    copy.recovery = this;
    copy.deduplicate = detail.options.ceph.__isset.deduplicated && detail.options.ceph.deduplicated;
    copy.tls = tls;
    copy.target = target;
    if (kit_disk && disk::disk_uri_ex(*kit_disk) == disk::disk_uri_ex(detail.lun_mapping[name])) {
      copy.header = std::make_shared<data_block>(0);
      copy.header->length = header_length;
      copy.header->data.assign(header_length, '\0');
    }
    for (const auto& r : found->second) copy.pending.push_back(std::make_shared<quill::data_checksum>(r));
    if (copy.pending.empty()) continue;
    const std::size_t threads = std::min(max_workers, copy.pending.size());
    tessel::trace_log(tessel::TRACE_LOG_LEVEL_ENTRY, L"(%s) - Threads : %llu. Queue size : %llu", job.get_id(),
                      static_cast<std::uint64_t>(threads), static_cast<std::uint64_t>(copy.pending.size()));
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) workers.emplace_back([&copy] { copy.replicate(); });
    bool ok = false;
    {
      std::unique_lock wl(copy.wake_lock);
      while (true) {
        {
          std::lock_guard g(copy.queue_lock);
          if (!copy.failed.empty() || job.is_interrupted()) break;
          if (copy.in_flight.empty() && copy.pending.empty()) {
            ok = true;
            break;
          }
        }
        copy.wake.wait_for(wl, std::chrono::seconds(60));
      }
    }
    copy.stopping = true;
    for (auto& w : workers) w.join();
    // A worker may have failed after the last look.
    if (!copy.failed.empty()) ok = false;
    if (!ok || job.is_interrupted()) {
      answer = false;
      break;
    }
    // A GPT copied onto a larger disk ends at that disk's end (the kit
    // disk's table is in the header file, not on the disk yet).
    if (!copy.header) disk::end_gpt_at_target_end(*target, 0, disk_size(disk_number(name)), job.get_id());
    answer = true;
  }
  connection->invoke([&] { connection->client()->finish_baremetal_recovery(parameter); });
  if (answer) {
    if (deduplicated != 0)
      job.record_message(0, message_format("Bare Metal recovery completed, data size is %1%. (Deduped size %2%)",
                                           {std::to_string(done), std::to_string(deduplicated)}));
    else
      job.record_message(0, message_format("Bare Metal recovery completed, data size is %1%.", {std::to_string(done)}));
    answer = local_disk_recovery::open();
  }
  connection->close_transport();
  return answer;
}

}  // namespace server
