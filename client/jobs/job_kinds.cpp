#include "client/jobs/job_kinds.hpp"

#include <filesystem>
#include <map>
#include <mutex>

#include "platform/file_system.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"

namespace client {

namespace {

struct table {
  std::mutex lock;
  std::map<int, job_maker> makers;
  std::map<int, check_job_maker> check_makers;
  std::map<std::string, job_file_kind> files;
};

table& kinds() {
  static table t;
  return t;
}

}  // namespace

std::filesystem::path jobs_folder() {
  std::filesystem::path folder = platform::program_folder() / "jobs";
  // Job files and their status carry what the jobs reach and with what
  // credentials: the folder is the owner's.
  platform::make_owner_folder(folder);
  return folder;
}

std::wstring normalise_job_id(const std::string& job_id) {
  tessel::guid_ g;
  g = job_id;
  return g.to_wstring();
}

namespace job_kinds {

void add_type(int type, job_maker maker) {
  std::lock_guard g(kinds().lock);
  kinds().makers[type] = std::move(maker);
}

void add_check(int type, check_job_maker maker) {
  std::lock_guard g(kinds().lock);
  kinds().check_makers[type] = std::move(maker);
}

void add_file_kind(job_file_kind kind) {
  std::lock_guard g(kinds().lock);
  std::string extension = kind.extension;
  kinds().files[extension] = std::move(kind);
}

void clear() {
  std::lock_guard g(kinds().lock);
  kinds().makers.clear();
  kinds().check_makers.clear();
  kinds().files.clear();
}

namespace {

// Calls the maker of the type outside the table's lock; empty without one.
template <class Maker>
auto make_with(const std::map<int, Maker>& makers, int type, client_service_handler& handler, const std::wstring& key,
               const cloud::quill::create_client_job& request) -> decltype(std::declval<Maker>()(handler, key, request)) {
  Maker maker;
  {
    std::lock_guard g(kinds().lock);
    auto it = makers.find(type);
    if (it == makers.end()) return nullptr;
    maker = it->second;
  }
  return maker(handler, key, request);
}

}  // namespace

std::shared_ptr<client_job_base> make(int type, client_service_handler& handler, const std::wstring& key,
                                      const cloud::quill::create_client_job& request) {
  return make_with(kinds().makers, type, handler, key, request);
}

std::shared_ptr<check_job_base> make_check(int type, client_service_handler& handler, const std::wstring& key,
                                           const cloud::quill::create_client_job& request) {
  return make_with(kinds().check_makers, type, handler, key, request);
}

std::optional<job_file_kind> find_file_kind(const std::string& extension) {
  std::lock_guard g(kinds().lock);
  auto it = kinds().files.find(extension);
  if (it == kinds().files.end()) return std::nullopt;
  return it->second;
}

}  // namespace job_kinds

}  // namespace client
