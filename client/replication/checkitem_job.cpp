/*
 * Checks files and services for a job and trades the outcome with a server for the next items to
 * watch. A job is built from a type 1 request or from its saved configuration, by two factories
 * that the registration at the end enters in the job table. A run connects first, checks a copy of
 * the items, sends the result and then stores what changed: checksums in the status file, items in
 * the configuration. A run reads and replaces the request under job_data_lock, while hashing and
 * network calls go on without it. A run only flags the end of the job; it deletes no files itself.
 */
#include "client/replication/checkitem_job.hpp"

#include <boost/exception/diagnostic_information.hpp>
#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <algorithm>
#include <fstream>
#include <sstream>

#include "client/replication/job_files.hpp"
#include "common/connections/service_op.hpp"
#include "platform/clock.hpp"
#include "platform/process_env.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/utf.hpp"
#include "quill_constants.h"
#include "server_service.h"
#include "tessel/common/digest.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/service.hpp"
#include "platform/host_path.hpp"

namespace client::replication {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;
namespace quill = cloud::quill;

std::int32_t checkitem_job::server_port = 0;

namespace {

// The request as the check job keeps it: no journals, progress or checksums.
quill::create_client_job stripped(const quill::create_client_job& request) {
  auto r = request;
  r.previous_journals.clear();
  r.cdr_journals.clear();
  r.progress.clear();
  r.checksums.clear();
  return r;
}

// Compares the lists without regard to order: a and b against b and a are the same, a and b
// against a and c are not.
bool same_items(const std::map<std::int8_t, std::vector<std::string>>& current,
                const std::map<std::int8_t, std::vector<std::string>>& answer) {
  // Every type of either side is compared: a type the server newly asks for
  // is a change as much as one it drops.
  std::vector<std::int8_t> types;
  for (const auto& [t, list] : current) types.push_back(t);
  for (const auto& [t, list] : answer) types.push_back(t);
  // A type that one side lacks counts as an empty list, so an absent type and an empty one are
  // equal.
  static const std::vector<std::string> none;
  for (auto t : types) {
    auto a = current.find(t);
    auto b = answer.find(t);
    const auto& mine = a == current.end() ? none : a->second;
    const auto& theirs = b == answer.end() ? none : b->second;
    if (mine.size() != theirs.size()) return false;
    for (const auto& item : mine)
      if (std::find(theirs.begin(), theirs.end(), item) == theirs.end()) return false;
    for (const auto& item : theirs)
      if (std::find(mine.begin(), mine.end(), item) == mine.end()) return false;
  }
  return true;
}

}  // namespace

// The suffix on the base's id keeps the check job apart from the replication job of the same GUID,
// which uses the bare id. An id that is no GUID throws before a job exists.
checkitem_job::checkitem_job(job_owner& o, const std::wstring& id, const quill::create_client_job& request)
    : check_job_base(id + L".kjob"),
      job_id(platform::wide_to_utf8(tessel::guid_from_string(id).to_wstring())),
      create_client_job(stripped(request)),
      owner(&o) {
  std::error_code ec;
  fs::create_directories(client_jobs_folder(), ec);
  config_path = platform::wide_name(client_jobs_folder() / (platform::host_path(id + L".kjob")));
  status_path = config_path + L".status";
}

// Returns null for a type other than 1, whereas a malformed id throws. Both times start at the
// same UTC moment.
std::shared_ptr<checkitem_job> create_checkitem_job(job_owner& owner, const std::string& id,
                                                    const quill::create_client_job& request) {
  if (request.type != 1) return nullptr;
  auto wide = tessel::guid_from_string(platform::utf8_to_wide(id)).to_wstring();
  auto made = std::make_shared<checkitem_job>(owner, wide, request);
  made->created_time = made->latest_update_time = to_ptime(platform::current_clock().utc_now());
  return made;
}

std::shared_ptr<checkitem_job> load_checkitem_job(job_owner& owner, const std::wstring& config_path,
                                                  const std::wstring& status_path) {
  std::string id;
  quill::create_client_job request;
  if (!load_own_config(owner, config_path, status_path, request, id) || request.type != 1) return nullptr;
  auto made = std::make_shared<checkitem_job>(
      owner, tessel::guid_from_string(platform::utf8_to_wide(id)).to_wstring(), request);
  // The result is not looked at: without a status the job starts with no checksums, and its first
  // check takes the files as they are then for its reference.
  made->load_status(status_path);
  return made;
}

bool checkitem_job::save_config() {
  // Takes no lock itself; update and execute hold job_data_lock around it because it reads the
  // request.
  return save_job_config(config_path, job_id, owner->get_machine_id(), create_client_job);
}

void checkitem_job::update(const quill::create_client_job& request) {
  tessel::windows::auto_lock held(job_data_lock);
  // The checksums stay, so a file that is still listed goes on being compared with its old sum.
  create_client_job = stripped(request);
  save_config();
}

void checkitem_job::remove() {
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job (%s) removing.", get_id());
  interrupted = true;
  removing = true;
  // The flags are set before the lock is tried, so a run in progress can see them even though this
  // call gives up. The mutex is recursive: a call on the thread that holds it still gets through
  // and deletes the files.
  std::unique_lock<boost::recursive_mutex> held(run_lock, std::try_to_lock);
  if (!held.owns_lock()) return;
  std::error_code ec;
  for (const auto& p : {config_path, status_path, status_path + L".tmp", status_path + L".backup",
                        status_path + L".txt"})
    fs::remove(platform::host_path(p), ec);
  tessel::trace_log(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Job (%s) removed.", get_id());
}

std::string checkitem_job::md5_of_file(const std::string& path) {
  try {
    std::ifstream in(fs::path(path), std::ios::binary);
    if (!in) return {};
    in.seekg(0, std::ios::end);
    // The size is taken once: bytes appended later are left out, and a file that shrinks ends the
    // loop early. A 2.5 MiB file is read as 1, 1 and 0.5 MiB; an empty one skips the loop and gets
    // the MD5 of no data.
    const auto size = static_cast<std::uint64_t>(in.tellg());
    in.seekg(0, std::ios::beg);
    tessel::md5 digest;
    std::vector<char> chunk(0x100000);
    for (std::uint64_t done = 0; done < size && in;) {
      const auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), size - done));
      in.read(chunk.data(), want);
      const auto got = in.gcount();
      if (got <= 0) break;
      digest.update(chunk.data(), static_cast<std::uint32_t>(got));
      done += static_cast<std::uint64_t>(got);
    }
    digest.finalize();
    return digest.hex_digest();
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"%S", e.what());
  } catch (...) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Unknown exception");
  }
  return {};
}

check_result checkitem_job::check_items(bool& changed) {
  changed = false;
  std::map<std::int8_t, std::vector<std::string>> items;
  {
    // The items are copied so that an update can come in while files are hashed; it takes effect
    // at the next run.
    tessel::windows::auto_lock held(job_data_lock);
    items = create_client_job.checkitems;
  }
  for (const auto& [type, list] : items) {
    if (type == quill::checkitem_type::CHECKITEM_FILE) {
      for (const auto& path : list) {
        std::error_code ec;
        // An error while looking counts as missing, the same as a file that is not there.
        if (!fs::exists(fs::path(path), ec) || ec)
          return {{type, {{path, static_cast<std::int8_t>(quill::check_exception::CHECK_EXCEPTION_FILE_MISSING)}}}};
        const std::string sum = md5_of_file(path);
        auto known = checksums.find(path);
        // A file seen for the first time sets its reference and is no problem yet.
        if (known == checksums.end()) {
          checksums[path] = sum;
          changed = true;
        } else if (known->second != sum) {
          // The new sum replaces the old one before the return, so the next run compares with the
          // content found now and does not tell the same change again.
          known->second = sum;
          changed = true;
          return {{type, {{path, static_cast<std::int8_t>(quill::check_exception::CHECK_EXCEPTION_FILE_CHANGED)}}}};
        }
      }
      // Reached only when each listed file passed. Sums of files no longer listed go, so a file
      // listed again later starts with a fresh reference.
      for (auto it = checksums.begin(); it != checksums.end();) {
        if (std::find(list.begin(), list.end(), it->first) == list.end()) {
          it = checksums.erase(it);
          changed = true;
        } else {
          ++it;
        }
      }
    } else if (type == quill::checkitem_type::CHECKITEM_SERVICE) {
      for (const auto& name : list) {
        // Windows service states start at 1, which leaves 0 free to mean that the service could
        // not be queried.
        platform::DWORD state = 0;
        try {
          state = tessel::windows::service::get_service(platform::utf8_to_wide(name)).query_status();
        } catch (const std::exception&) {
          state = 0;
        }
        if (state == 0)
          return {{type, {{name, static_cast<std::int8_t>(quill::check_exception::CHECK_EXCEPTION_SERVICE_MISSING)}}}};
        // A service that is still starting counts as running; stopped, stopping and paused ones
        // are all told as stopped.
        if (state != platform::scm::SERVICE_RUNNING && state != platform::scm::SERVICE_START_PENDING)
          return {{type, {{name, static_cast<std::int8_t>(quill::check_exception::CHECK_EXCEPTION_SERVICE_STOPPED)}}}};
      }
    }
  }
  return {};
}

void checkitem_job::execute() {
  std::vector<std::string> servers;
  {
    tessel::windows::auto_lock held(job_data_lock);
    servers = create_client_job.server;
  }
  std::unique_ptr<quill::thrift_connect<quill::server_serviceClient>> connection;
  for (const auto& address : servers) {
    auto c = std::make_unique<quill::thrift_connect<quill::server_serviceClient>>(
        server_port != 0 ? server_port : quill::g_quill_constants.ssl_port, address);
    if (c->open(platform::wide_name(platform::program_folder()), std::string(), false)) {
      connection = std::move(c);
      break;
    }
  }
  // Without a server nothing is checked. Checking replaces the stored sum of a changed file, so a
  // check with no one to tell would use up the change.
  if (!connection) return;
  bool changed = false;
  const check_result result = check_items(changed);
  std::map<std::int8_t, std::vector<std::string>> answer;
  quill::invalid_operation ouch;
  const bool reported = connection->invoke(
      [&] { connection->client()->update_checkitems_result(answer, job_id, result); }, ouch);
  // Only the server's word that the job is unknown ends it here; after another failure the job
  // stays for its next run.
  if (!reported) {
    if (ouch.code == quill::exception_code::EXCEPTION_JOB_NOT_FOUND) removing = true;
  } else if (answer.empty()) {
    removing = true;
  } else {
    if (changed) save_status();
    tessel::windows::auto_lock held(job_data_lock);
    // The configuration is written only when the items differ, not at each run.
    if (!same_items(create_client_job.checkitems, answer)) {
      create_client_job.checkitems = answer;
      // Plain assignment does not set Thrift's presence flag, without which an optional field is
      // left out when the request is written.
      create_client_job.__isset.checkitems = true;
      save_config();
    }
  }
  connection->close();
}

void checkitem_job::save_status() {
  tessel::plain_trace_scope trace(L"checkitem_job::save_status");
  tessel::windows::auto_lock held(job_data_lock);
  try {
    pt::ptree tree;
    tree.put("id", job_id);
    // load_status reads the removing flag back but not this one, so a loaded job starts
    // uninterrupted.
    tree.put("is_interrupted", interrupted ? "true" : "false");
    tree.put("is_removing", removing ? "true" : "false");
    tree.put("created_time", time_text(created_time));
    tree.put("latest_update_time", time_text(latest_update_time));
    pt::ptree sums;
    // Paths hold dots: each is one member, never a property-tree path.
    for (const auto& [path, sum] : checksums) sums.push_back({path, pt::ptree(sum)});
    tree.add_child(pt::ptree::path_type("checksums", '\0'), sums);
    std::ostringstream s;
    pt::write_json(s, tree, true);
    const fs::path status(platform::host_path(status_path));
    save_archive(status, status.filename().string() + ".txt", s.str(), platform::host_path(status_path + L".backup"));
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Cannot output status info.%S", e.what());
  }
}

bool checkitem_job::load_status(const std::wstring& path) {
  tessel::plain_trace_scope trace(L"checkitem_job::load_status");
  std::string text;
  const fs::path found = read_status_archive(path, text, [](const fs::path& candidate) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"Failed to load status file %s", platform::wide_name(candidate));
  });
  if (found.empty()) return false;
  trace_log_located(tessel::TRACE_LOG_LEVEL_ALWAYS, L"Load status from file %s", platform::wide_name(found));
  try {
    std::istringstream s(text);
    pt::ptree tree;
    pt::read_json(s, tree);
    auto flag = tree.get_optional<std::string>("is_removing");
    removing = flag && *flag == "true";
    created_time = parse_time(tree.get<std::string>("created_time", ""));
    latest_update_time = parse_time(tree.get<std::string>("latest_update_time", ""));
    // An absent removing flag just means false, but an absent checksums member throws here and
    // makes the load fail. A job saved without sums still has the member, as a node without
    // children.
    const auto& sums = tree.get_child(pt::ptree::path_type("checksums", '\0'));
    tessel::windows::auto_lock held(job_data_lock);
    for (const auto& [name, value] : sums) checksums[name] = value.data();
    return true;
  } catch (const std::exception& e) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"can't read status info.%S", e.what());
    return false;
  }
}

// Both entries keep owner_of and ask it each time a job is made, not at registration. The status
// path formed here has to match the one the constructor forms.
void register_checkitem_job_kind(std::function<job_owner&(::client::client_service_handler&)> owner_of) {
  ::client::job_kinds::add_check(1, [owner_of](::client::client_service_handler& handler, const std::wstring& key,
                                               const quill::create_client_job& request) {
    return create_checkitem_job(owner_of(handler), platform::wide_to_utf8(key), request);
  });
  ::client::job_kinds::add_file_kind(
      {".kjob", ::client::job_placement::every_minute,
       [owner_of](::client::client_service_handler& handler, const fs::path& config) -> std::shared_ptr<tessel::job> {
         return load_checkitem_job(owner_of(handler), platform::wide_name(config), platform::wide_name(config) + L".status");
       }});
}

}  // namespace client::replication
