// The shared-folder job's pass: sizing, the checksum exchange with the
// target, and the writing of the pass into its image (deleted paths, the
// waves of workers, the files list, the close).
#include <filesystem>
#include <sstream>

#include "platform/clock.hpp"
#include "server/image_store/image_name.hpp"
#include "server/jobs/job_records.hpp"
#include "server/protection/file_reading_job.hpp"
#include "server/protection/job_states.hpp"
#include "server/protection/share_scan.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace fs = std::filesystem;
namespace quill = cloud::quill;
using tessel::windows::auto_lock;
using namespace job_states;

namespace {

constexpr std::size_t files_list_batch = 10000;
constexpr std::uint64_t out_of_space_pause_ms = 5000;

}  // namespace

void file_reading_job::calculate_backup_size(const checksum_db::file_infos& files, file_reading_progress& p) {
  {
    auto_lock g(p.lock);
    if (p.backup != 0) return;
  }
  record_message(tessel::TRACE_LOG_LEVEL_INFO,
                 message_format("Calculating protection size of file sync source %1%.", {source()}));
  std::shared_ptr<checksum_db> main;
  std::error_code ec;
  if (fs::exists(main_db_path, ec)) main = main_db ? main_db : checksum_db::open(main_db_path.string());
  image_missing_files missing;
  std::uint64_t size = protection_size(files, main.get(), missing);
  {
    auto_lock g(p.lock);
    p.backup = size;
  }
  record_message(tessel::TRACE_LOG_LEVEL_ALWAYS,
                 message_format("Protection size of file sync source %1% is %2%.", {source(), std::to_string(size)}));
}

bool file_reading_job::verify_checksums(checksum_db::file_infos& files) {
  std::string id = get_snapshot_id();
  const std::string request_name = checksum_request_name(server_job_id, id);
  std::wstring request = tessel::from_utf8(request_name);
  std::wstring result = tessel::from_utf8(checksum_result_name(request_name));
  bool may, waiting;
  std::wstring local;
  {
    auto_lock l(status_lock);
    may = may_checksum_verify;
    waiting = waiting_checksum_result;
    local = checksums_file;
  }
  if (may) {
    if (waiting) return read_checksum_result(request, result);
    auto detail = get_reading_detail();
    if (local.empty() && detail.checksum_verify) {
      std::uint64_t bytes = 0;
      auto asked = checksum_request(files, detail.checksum_block_size, bytes);
      if (bytes > 0 && !request_checksums(asked, request)) return false;
    }
  }
  if (is_waiting_checksum_result()) return read_checksum_result(request, result);
  return true;
}

void file_reading_job::replicate_files(nas_file_op& share, std::shared_ptr<checksum_db> snapshot) {
  checksum_db::file_infos files;
  if (!snapshot->get_file_infos(files)) {
    record_message(tessel::TRACE_LOG_LEVEL_ERROR, "Snapshot database is not ready.");
    state = state | error_bit;
    save_kind_status();
    return;
  }
  std::shared_ptr<file_reading_progress> p;
  {
    auto_lock l(status_lock);
    p = progress;
  }
  calculate_backup_size(files, *p);
  if (verify_checksums(files)) {
    std::wstring local;
    {
      auto_lock l(status_lock);
      local = checksums_file;
    }
    std::error_code ec;
    if (!local.empty() && fs::exists(platform::host_path(local), ec)) apply_checksums(files, read_disks_checksums(local));
    run_cascading_jobs(get_reading_detail().connections);
    if (replicate_disk(share, snapshot, files, *p)) {
      bool completed;
      {
        auto_lock g(p->lock);
        completed = p->completed;
      }
      if (completed) {
        auto_lock l(status_lock);
        state = st_replicated;
      }
    }
  }
  save_kind_status();
}

std::int64_t file_reading_job::write_special(quill::image_operation_rw& writer, std::int64_t position,
                                             const std::string& bytes) {
  for (;;) {
    try {
      std::int32_t sent = 0;
      if (!writer.write(position, bytes, sent)) return -1;
      return sent;
    } catch (const quill::out_of_space&) {
      auto& clock = platform::current_clock();
      clock.sleep_ms(out_of_space_pause_ms);
      while (!stopping() && !writer.is_buffer_free()) clock.sleep_ms(out_of_space_pause_ms);
      if (stopping()) return -1;
    }
  }
}

bool file_reading_job::replicate_disk(nas_file_op& share, std::shared_ptr<checksum_db> snapshot,
                                      checksum_db::file_infos& files, file_reading_progress& p) {
  {
    auto_lock g(p.lock);
    if (p.completed) return true;
  }
  const std::string text = source();
  auto detail = get_reading_detail();
  settings_maker make_settings;
  {
    auto_lock l(status_lock);
    make_settings = settings_maker_;
  }
  const file_pass_settings settings = make_settings ? make_settings(detail) : file_pass_settings::from(detail);
  bool done = false;
  for (int attempt = 0; attempt < 2 && !done; ++attempt) {
    if (attempt > 0 && stopping()) break;
    state = state & ~error_bit;
    std::string base, out, parent;
    std::uint64_t written;
    bool listed;
    {
      auto_lock l(status_lock);
      base = p.base;
      out = p.out;
      parent = p.parent;
      auto_lock g(p.lock);
      written = p.progress;
      listed = p.listed;
    }
    std::shared_ptr<quill::image_operation_rw> writer;
    auto* intake = image_intake();
    // A pass begun before (in an earlier run, or the attempt before) goes
    // on in its image. When the intake no longer holds that image, the
    // units the pass's database marks as copied are in no image: the pass
    // starts again in a new one.
    const bool begun = written != 0 || attempt > 0 || resumed_pass;
    try {
      if (intake && begun) writer = quill::image_operation_rw::open(intake, {detail.connections.conn}, base, out);
      if (intake && !writer) {
        if (begun) {
          for (auto& [path, f] : files) {
            if (f->type != 0 || f->progress == static_cast<std::int64_t>(f->size)) continue;
            if (f->umap.find_first_not_of('\0') == std::string::npos) continue;
            f->umap.assign(unit_bitmap_size(f->size), '\0');
            snapshot->update_umap(*f);
          }
          auto_lock g(p.lock);
          p.progress = 0;
          written = 0;
        }
        {
          // A new image holds no list yet.
          auto_lock g(p.lock);
          p.listed = false;
          listed = false;
        }
        quill::create_image_parameters info;
        info.name = out;
        info.base = base;
        info.parent = parent;
        info.connections = {detail.connections.conn};
        info.size = -1;
        info.source = text;
        info.replica_id = server_job_id;
        info.buffer_size = detail.buffer_size;
        const auto transport = image_transport_of(detail);
        info.transport_type = transport.type;
        info.port = transport.port;
        writer = quill::image_operation_rw::create(intake, info);
      }
    } catch (const std::exception& e) {
      tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"(%s) image %s: %s", get_id(), tessel::from_utf8(out),
                        tessel::from_utf8(e.what()));
      writer = nullptr;
    }
    if (!writer) {
      state = state | error_bit;
      record_message(tessel::TRACE_LOG_LEVEL_ERROR,
                     message_format(written != 0 ? "Unable to open disk image %1%." : "Failed to create disk image %1%.",
                                    {out}));
      save_kind_status();
      continue;
    }
    record_message(tessel::TRACE_LOG_LEVEL_INFO, message_format("Reading data from disk %1%.", {text}));

    // The paths the last pass had and this one lacks, once per pass.
    if (written == 0 && !listed) {
      std::error_code ec;
      std::shared_ptr<checksum_db> main;
      if (fs::exists(main_db_path, ec)) main = main_db ? main_db : checksum_db::open(main_db_path.string());
      image_missing_files missing;
      protection_size(files, main.get(), missing);
      std::ostringstream bytes;
      if (!missing.files.empty() && missing.save(bytes)) {
        std::int64_t sent = write_special(*writer, static_cast<std::int64_t>(missing_files_start), bytes.str());
        if (sent < 0) {
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot write files list");
        } else {
          auto_lock g(p.lock);
          p.progress += static_cast<std::uint64_t>(sent);
        }
      }
    }

    // A pass whose whole list is in its image (an earlier run was killed
    // at its close) only closes it: the intake takes no record into an
    // image it closed already, and a repeated close of it succeeds.
    bool complete = listed && !stopping();
    if (!listed) {
      file_pass pass(detail, p, snapshot, share, writer, settings);
      pass.is_stopping = [this] { return stopping(); };
      pass.save_status = [this] { save_kind_status(); };
      pass.message = [this](int level, const std::string& m) {
        record_message(level == 2 ? tessel::TRACE_LOG_LEVEL_WARNING : tessel::TRACE_LOG_LEVEL_INFO, m);
      };
      complete = pass.run(files) && !stopping();
    }
    if (complete && !listed) {
      // The list of the whole pass, as the database now holds it.
      checksum_db::file_infos now;
      complete = snapshot->get_file_infos(now);
      image_files_list list;
      std::size_t in_batch = 0;
      auto flush = [&]() {
        std::ostringstream bytes;
        if (!list.save(bytes)) return false;
        list.files.clear();
        in_batch = 0;
        std::int64_t sent = write_special(*writer, static_cast<std::int64_t>(files_list_start), bytes.str());
        if (sent < 0) {
          tessel::trace_log(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot write files list");
          return false;
        }
        auto_lock g(p.lock);
        p.backup += static_cast<std::uint64_t>(sent);
        p.progress += static_cast<std::uint64_t>(sent);
        return true;
      };
      for (auto it = now.begin(); complete && it != now.end(); ++it) {
        const auto& r = *it->second;
        auto f = std::make_shared<file_info>();
        f->path = r.path;
        f->type = static_cast<std::uint64_t>(r.type);
        f->size = r.size;
        f->created = static_cast<std::uint64_t>(r.created);
        f->modified = static_cast<std::uint64_t>(r.modified);
        list.files[r.path] = f;
        if (++in_batch == files_list_batch) complete = flush();
      }
      if (complete && in_batch > 0) complete = flush();
      if (complete && now.empty()) complete = flush();
      if (complete) {
        {
          auto_lock g(p.lock);
          p.listed = true;
        }
        save_kind_status();
      }
    }
    if (complete) {
      if (writer->close(false, false)) {
        {
          auto_lock g(p.lock);
          p.completed = true;
        }
        save_kind_status();
      } else {
        record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Failed to read data from disk %1%.", {text}));
        state = state | error_bit;
        complete = false;
      }
      if (complete) {
        state = state & ~error_bit;
        // The data size is what the pass sent (file data and its lists);
        // what a checksum found held already is the deduplicated size.
        std::uint64_t backup, dedup;
        {
          auto_lock g(p.lock);
          backup = p.progress;
          dedup = p.deduplication;
        }
        if (dedup != 0)
          record_message(tessel::TRACE_LOG_LEVEL_INFO,
                         message_format("Disk %1% read completed, data size is %2%. (Deduped size %3%)",
                                        {text, std::to_string(backup), std::to_string(dedup)}));
        else
          record_message(tessel::TRACE_LOG_LEVEL_INFO, message_format("Disk %1% read completed, data size is %2%.",
                                                                      {text, std::to_string(backup)}));
        save_kind_status();
        done = true;
        break;
      }
    }
    if (!stopping()) {
      record_message(tessel::TRACE_LOG_LEVEL_ERROR, message_format("Failed to read data from disk %1%.", {text}));
      state = state | error_bit;
    }
  }
  save_kind_status();
  return done;
}

}  // namespace server
