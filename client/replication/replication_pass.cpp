// One replication pass of a client job: the machine disks of the job, the
// reporting connection to the server, the ranges of every disk from the
// disk analysis, the disk workers, and the closing of every server image.
// A pass calls the job finished only when every job disk was found, sent
// whole and closed, and nothing interrupted it.
#include <algorithm>
#include <limits>
#include <boost/date_time/posix_time/posix_time.hpp>

#include "client/analysis/client_disks_op.hpp"
#include "client/replication/client_job.hpp"
#include "client/replication/job_files.hpp"
#include "client/replication/journal_text.hpp"
#include "common/disk/disk_uri.hpp"
#include "quill_constants.h"
#include "platform/clock.hpp"
#include "platform/utf.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/registry.hpp"

namespace client::replication {

using cloud::quill::job_state;
using tessel::windows::storage;

namespace {

common::record_format text_message(const char* format, const std::string& argument) {
  common::record_format m(format);
  m % argument;
  return m;
}

}  // namespace

std::int32_t client_job::transport_port() {
  switch (create_client_job.transmit_type) {
    case cloud::quill::transport_type::RPC:
      return cloud::quill::g_quill_constants.image_operation_port;
    case cloud::quill::transport_type::RPC_SSL:
      return cloud::quill::g_quill_constants.ssl_port;
    case cloud::quill::transport_type::HTTPS:
      return get_https_port(owner->is_registered());
    default:
      return 0;
  }
}

std::shared_ptr<storage> client_job::machine_storage() { return storage::get_local(); }

bool client_job::check_snapshots() { return true; }

std::map<std::string, std::vector<replication_block_ptr>> client_job::get_replication_blocks(
    std::shared_ptr<storage> s, const std::map<std::string, storage::disk_ptr>& disks) {
  std::map<std::string, std::vector<replication_block_ptr>> result;
  const std::string set_id =
      create_client_job.snapshots.empty() ? std::string() : create_client_job.snapshots.front().snapshot_set_id;
  if (load_changed_areas_cache(set_id, result)) {
    std::vector<std::pair<std::string, storage::disk_ptr>> ordered(disks.begin(), disks.end());
    auto region_start = [](const std::string& key) -> std::uint64_t {
      try {
        return disk::disk_uri(key).start;
      } catch (...) {
        return 0;
      }
    };
    std::stable_sort(ordered.begin(), ordered.end(), [&](const auto& a, const auto& b) {
      if (a.second->number() != b.second->number()) return a.second->number() < b.second->number();
      return region_start(a.first) < region_start(b.first);
    });
    for (const auto& [key, d] : ordered) {
      auto p = progress.find(key);
      if (p == progress.end() || p->second->complete() || p->second->backup != 0) continue;
      const std::string name = disk_name(d->number(), key);
      add_message(0, text_message("Calculating replication size of disk %1%.", name));
      for (const auto& b : result[key]) p->second->backup += static_cast<std::uint64_t>(b->length);
      common::record_format m("Protection size of disk %1% is %2%.");
      m % name % p->second->backup;
      add_message(0, m);
    }
    return result;
  }
  cloud::quill::get_disks_changed_areas_parameters parameters;
  parameters.snapshots = create_client_job.snapshots;
  parameters.file_system_filter_enable = create_client_job.file_system_filter_enable;
  parameters.excluded_paths = create_client_job.excluded_paths;
  parameters.resync_paths = create_client_job.resync_paths;
  parameters.previous_journals = create_client_job.previous_journals;
  tessel::windows::mutex cbj(L"cbj");
  cbj.lock();
  const std::uint64_t analysis_block =
      create_client_job.__isset.checksums
          ? static_cast<std::uint64_t>(static_cast<std::uint8_t>(create_client_job.checksum_block_size)) * 0x100000
          : static_cast<std::uint64_t>(block_size);
  try {
    client_disks_op op(progress, parameters, s, analysis_block, create_client_job.initial_journals);
    op.messages.connect([this](tessel::TRACE_LOG_LEVEL level, common::record_format& m) { add_message(level, m); });
    result.clear();
    for (auto& [key, blocks] : op.get_replication_blocks(disks)) result[key] = std::move(blocks);
    boot = op.boot_disk();
    system_disks = op.system_disks();
    guest_os = static_cast<std::int32_t>(op.guest_os_type());
    checksum_ranges.clear();
    for (const auto& [key, areas] : op.changed_areas())
      for (const auto& a : areas) checksum_ranges[key].push_back(a);
    for (const auto& [id, journal] : op.journals().journals) journals.journals[id] = journal;
    if (!journals.journals.empty()) journals.__isset.journals = true;
  } catch (...) {
    cbj.unlock();
    throw;
  }
  cbj.unlock();
  return result;
}

bool client_job::merge_server_progress(const std::shared_ptr<connect_operation>& reporter) {
  cloud::quill::create_client_job server;
  if (!reporter->get_client_job_create_detail(server, job_id)) return false;
  try {
    if (server.progress.empty())
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"Cannot merge progress from server (%S)", job_id);
    if (progress.empty())
      trace_log_located(tessel::TRACE_LOG_LEVEL_WARNING, L"local progress is empty (%S)", job_id);
    for (auto& [key, p] : progress) {
      auto it = server.progress.find(key);
      if (it == server.progress.end()) continue;
      const auto& c = it->second;
      tessel::windows::auto_lock held(p->lock);
      p->offset = std::max<std::uint64_t>(p->offset, static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.offset)));
      p->progress =
          std::max<std::uint64_t>(p->progress, static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.progress)));
      p->deduplication = std::max<std::uint64_t>(
          p->deduplication, static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.deduplication)));
      if (p->backup == 0) p->backup = static_cast<std::uint64_t>(std::max<std::int64_t>(0, c.backup_size));
      for (const auto& b : c.completed_blocks) {
        auto block = std::make_shared<replication_block>(b);
        auto at = std::upper_bound(p->completeds.begin(), p->completeds.end(), block,
                                   [](const replication_block_ptr& x, const replication_block_ptr& y) {
                                     return x->offset < y->offset;
                                   });
        p->completeds.insert(at, block);
      }
    }
    if (!server.previous_journals.empty()) create_client_job.previous_journals = server.previous_journals;
    if (!server.initial_journals.empty()) create_client_job.initial_journals = server.initial_journals;
    if (!server.cdr_journals.empty()) create_client_job.cdr_journals = server.cdr_journals;
  } catch (...) {
  }
  return true;
}

void client_job::update_client_job_detail(std::shared_ptr<connect_operation> reporter) {
  std::unique_lock<std::mutex> lk(updater_mutex);
  try {
    while (updating) {
      if (is_canceled()) break;
      platform::current_clock().wait_for(lk, updater_wake, 15000, [this] { return !updating; });
      const auto now = to_ptime(platform::current_clock().utc_now());
      lk.unlock();
      const bool sent = reporter->update_client_job_detail(job_id, get_client_job_detail());
      lk.lock();
      if (sent) latest_update_time = now;
    }
  } catch (const cloud::quill::job_was_canceled&) {
    interrupt();
  } catch (...) {
    updating = false;
  }
}

void client_job::stop_reporting(std::shared_ptr<connect_operation>& reporter) {
  {
    std::lock_guard<std::mutex> g(updater_mutex);
    updating = false;
  }
  updater_wake.notify_all();
  if (updater.joinable()) {
    updater_wake.notify_all();
    updater.join();
  }
  if (reporter) {
    try {
      reporter->update_client_job_detail(job_id, get_client_job_detail());
    } catch (...) {
    }
  }
  reporter.reset();
}

bool client_job::close_images(const std::map<std::string, storage::disk_ptr>& disks) {
  constexpr int attempts = 30;
  for (int attempt = 0; attempt < attempts && !interrupted; ++attempt) {
    if (attempt) sleep_unless_canceled(5000);
    if (interrupted) break;
    bool all = true;
    for (const auto& [key, d] : disks) {
      auto& P = *progress.at(key);
      if (!P.complete()) {
        all = false;
        break;
      }
      if (!P.closed) {
        bool failed = false;
        auto writer = connect_disk_image(d->number(), P, failed);
        // A refused image is not a closed one.
        bool closed = writer && writer->close(false, false, std::string());
        if (closed) {
          const std::string name = disk_name(d->number(), key);
          if (P.deduplication) {
            common::record_format m("Disk %1% read completed, data size is %2%. (Deduped size %3%)");
            m % name % P.backup % P.deduplication;
            add_message(0, m);
          } else {
            common::record_format m("Disk %1% read completed, data size is %2%.");
            m % name % P.backup;
            add_message(0, m);
          }
        }
        tessel::windows::auto_lock g(P.lock);
        P.closed = closed;
      }
      if (!P.closed) {
        all = false;
        break;
      }
    }
    if (all) return true;
  }
  return false;
}

void client_job::execute() {
  {
    const std::uint32_t s = state;
    if ((s & job_state::job_state_finished) || (s & job_state_error) || canceled || removing) return;
  }
  for (const wchar_t* privilege : {L"SeManageVolumePrivilege", L"SeBackupPrivilege", L"SeRestorePrivilege"})
    tessel::windows::enable_privilege(privilege);
  throttled = false;
  const std::int32_t port = transport_port();
  if (create_client_job.network_throughput_throttling != 0) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Configuring network throttling");
    // KB/s to bytes per second, kept within the 32 bits the rule takes.
    const std::int64_t limit =
        std::min<std::int64_t>(static_cast<std::int64_t>(create_client_job.network_throughput_throttling) * 1024,
                               std::numeric_limits<std::int32_t>::max());
    throttled = owner->add_network_throttling(create_client_job.server, port, static_cast<std::int32_t>(limit));
    if (!throttled) owner->remove_network_throttling(create_client_job.server, port);
    trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Configured network throttling");
  }
  clear_error();
  if (!interrupted && check_snapshots()) {
    tessel::windows::mutex replica(L"REPLICA");
    replica.lock();
    state = job_state::job_state_replicating;
    save_status();
    {
      tessel::windows::registry key(tessel::windows::registry::read_only);
      if (key.open(L"Software\\Orvane")) {
        auto& v = key[L"CompressedByClient"];
        if (v.exists() && v.to_dword() != 0) create_client_job.is_compressed_by_client = true;
      }
    }
    std::shared_ptr<connect_operation> reporter;
    auto fail = [this](const std::wstring& log, const std::string& message) {
      trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%s", log);
      if (!message.empty()) add_message(1, common::record_format(message));
      set_error();
    };
    try {
      auto s = machine_storage();
      if (!s) throw std::runtime_error("The disks of this machine cannot be listed.");
      auto machine = s->get_disks();
      std::sort(machine.begin(), machine.end(),
                [](const storage::disk_ptr& a, const storage::disk_ptr& b) { return a->number() < b->number(); });
      std::map<std::string, storage::disk_ptr> disk_map;
      bool every_disk = !create_client_job.disks.empty();
      bool names = true;
      for (const auto& entry : create_client_job.disks) {
        const std::string& key = entry.first;
        const disk::disk_uri wanted(key);
        storage::disk_ptr found;
        for (const auto& d : machine)
          if (disk::disk_uri(*d) == wanted) {
            found = d;
            break;
          }
        if (!found) {
          set_error();
          add_message(1, text_message("Failed to protect disk %1%.", key));
          every_disk = false;
          continue;
        }
        if (!progress.count(key)) {
          auto at = create_client_job.progress.find(key);
          auto p = at == create_client_job.progress.end()
                       ? std::make_shared<client_job_progress>()
                       : std::make_shared<client_job_progress>(at->second);
          p->uri = key;
          p->size = wanted.length != 0 ? wanted.length : found->size();
          progress[key] = p;
        }
        if (!get_output_image_info(key, *progress[key])) {
          set_error();
          names = false;
          break;
        }
        disk_map[key] = found;
      }
      if (!updating) {
        updating = true;
        reporter = connect_operation::connect(make_connect_parameters());
        if (reporter) {
          progress_merged = merge_server_progress(reporter);
          updater = std::thread([this, reporter] { update_client_job_detail(reporter); });
        }
      }
      if (!create_client_job.previous_journals.empty())
        previous_journals = journals_status_from_text(create_client_job.previous_journals);
      if (names && !disk_map.empty()) {
        if (is_cdr() || is_vss_disabled()) {
          // The live passes (journal cycles) are not part of this program yet.
          fail(L"Live replication passes are not supported", "");
        } else {
          auto blocks = get_replication_blocks(s, disk_map);
          save_status();
          bool sent = true;
          for (const auto& [key, d] : disk_map) {
            if (interrupted) {
              sent = false;
              break;
            }
            auto& P = *progress.at(key);
            std::vector<cloud::quill::data_checksum> sums;
            if (create_client_job.__isset.checksums) {
              auto it = create_client_job.checksums.find(P.base);
              if (it != create_client_job.checksums.end()) sums = it->second;
            }
            if (!replicate_disk(d->number(), d->size(), blocks[key], sums, P)) {
              sent = false;
              break;
            }
          }
          save_status();
          const bool closed = sent && !interrupted && close_images(disk_map);
          if (closed && every_disk && !interrupted && progress.size() >= create_client_job.disks.size()) {
            state = job_state::job_state_finished;
          }
          // The workers clear the error flag of a disk they sent; a job disk
          // that is not on this machine is still an error.
          if (!every_disk) set_error();
        }
      }
    } catch (const tessel::exception_base& e) {
      const auto text = tessel::get_diagnostic_message(&e);
      fail(text, platform::wide_to_utf8(text));
    } catch (const std::bad_alloc& e) {
      fail(L"bad_alloc : " + platform::utf8_to_wide(e.what()), e.what());
    } catch (const std::exception& e) {
      fail(platform::utf8_to_wide(e.what()), e.what());
    } catch (...) {
      fail(L"Unknown exception", "Unknown exception");
    }
    stop_reporting(reporter);
    replica.unlock();
  }
  save_status();
  if (throttled) owner->remove_network_throttling(create_client_job.server, port);
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"(%s) : exit", get_id());
}

}  // namespace client::replication
