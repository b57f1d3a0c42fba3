// What the intake remembers of the images it closed, and how it brings its
// list of open images, their db copies and those records in line after a
// restart.
//
// A close writes the closed header and the journal to the repository, then
// a record of the closed image in the db folder, then removes the image's
// db copies and its entry in "images.run". A kill between any two of these
// steps leaves a state the next start recognises: an image whose repository
// header is closed, or that has a closed record, is closed; the close is
// finished there, and a writer that repeats its close gets true.
#include <boost/date_time/posix_time/posix_time.hpp>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "platform/clock.hpp"
#include "platform/utf.hpp"
#include "server/image_store/image_operation_service_handler.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

using tessel::TRACE_LOG_LEVEL_ERROR;
using tessel::TRACE_LOG_LEVEL_INFO;
using tessel::windows::auto_lock;
namespace fs = std::filesystem;

namespace {

const char closed_suffix[] = ".closed";

std::wstring copy_path(const std::string& base, const std::string& name) {
  return tessel::to_wstring(base) + L"\\" + tessel::to_wstring(name);
}

// The image name a db-folder entry is a copy of ("<name>", "<name>.journal",
// each possibly followed by ".bk"), or empty.
std::string copy_of(const std::string& entry) {
  std::string name = entry;
  auto strip = [&](const std::string& suffix) {
    if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      name.resize(name.size() - suffix.size());
      return true;
    }
    return false;
  };
  strip(".bk");
  strip(".journal");
  return is_image_name(name) ? name : std::string();
}

// A closed record: an id and a time, a few dozen bytes.
std::string read_small(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::string text(256, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  return text;
}

}  // namespace

bool image_operation_service_handler::write_closed_record(const std::string& base, const std::string& name,
                                                          const std::string& id) {
  std::stringstream text(id + "\n" + boost::posix_time::to_simple_string(store_now()) + "\n");
  if (db_op->write_file(copy_path(base, name) + tessel::to_wstring(closed_suffix), static_cast<std::istream&>(text)))
    return true;
  trace_log_located(TRACE_LOG_LEVEL_ERROR, L"The record of the closed image %s cannot be written.",
                    tessel::from_utf8(name));
  return false;
}

const image_operation_service_handler::closed_image* image_operation_service_handler::find_closed(
    const std::string& id) {
  auto_lock guard(instances_lock);
  auto it = closed_images.find(id);
  if (it != closed_images.end()) return &it->second;
  for (const auto& [name, closed] : closed_images)
    if (closed.id == id) return &closed;
  return nullptr;
}

void image_operation_service_handler::forget_closed(const std::string& name) {
  auto_lock guard(instances_lock);
  auto it = closed_images.find(name);
  if (it == closed_images.end()) return;
  db_op->remove_file(copy_path(it->second.base, it->first) + tessel::to_wstring(closed_suffix));
  closed_images.erase(it);
}

void image_operation_service_handler::remove_local_copies(const std::string& base, const std::string& name) {
  const std::wstring header = copy_path(base, name);
  for (const std::wstring& path : {header, header + L".journal", header + L".bk", header + L".journal.bk"})
    db_op->remove_file(path);
}

void image_operation_service_handler::reconcile_at_start(std::size_t listed) {
  auto_lock guard(instances_lock);
  const fs::path root(platform::wide_to_utf8(db_op->root()));
  bool changed = listed != instances.size() && listed != image_instance::unreadable_list;
  // The closed records, and the copies of images the list does not name.
  std::map<std::string, std::string, iless> stray;  // name -> base
  std::error_code ec;
  for (const auto& folder : fs::directory_iterator(root, ec)) {
    const std::string base = folder.path().filename().string();
    if (!folder.is_directory(ec) || folder.is_symlink(ec) || !is_safe_file_name(base)) continue;
    for (const auto& entry : fs::directory_iterator(folder.path(), ec)) {
      if (!entry.is_regular_file(ec)) continue;
      const std::string file = entry.path().filename().string();
      const std::size_t n = sizeof closed_suffix - 1;
      if (file.size() > n && file.compare(file.size() - n, n, closed_suffix) == 0) {
        const std::string name = file.substr(0, file.size() - n);
        std::istringstream text(read_small(entry.path()));
        closed_image c;
        std::string time;
        std::getline(text, c.id);
        std::getline(text, time);
        c.base = base;
        try {
          c.time = boost::posix_time::time_from_string(time);
        } catch (...) {
        }
        if (c.time.is_special()) c.time = store_now();
        if (is_image_name(name) && !c.id.empty()) closed_images[name] = c;
        continue;
      }
      const std::string name = copy_of(file);
      if (!name.empty() && instances.find(name) == instances.end()) stray[name] = base;
    }
  }
  // Copies the list lost (a kill between the copies and the list): the
  // image is open when it can be rebuilt from them; useless copies go.
  if (listed != image_instance::unreadable_list) {
    for (const auto& [name, base] : stray) {
      if (auto instance = image_instance::create(db_op, base, name)) {
        instances[name] = instance;
      } else {
        remove_local_copies(base, name);
      }
      changed = true;
    }
  }
  // Images whose close got as far as the repository: finish it.
  auto repository = use_image_op ? image_op : nullptr;
  for (auto it = instances.begin(); it != instances.end();) {
    auto& instance = it->second;
    bool closed = !instance->is_direct() && closed_images.count(it->first) != 0;
    if (!instance->is_direct() && !closed && repository) {
      server::image_file header;
      std::int32_t bytes = 0;
      closed = repository->read_file(tessel::to_wstring(instance->name), header, bytes, nullptr) && header.closed;
      if (closed) {
        // The journal is written after the header: write it again from the
        // copy, which counts every acknowledged block.
        image_journal written;
        if (!repository->read_file(instance->journal_name, written, bytes, nullptr) ||
            written.block_count < instance->journal->block_count || written.tags != instance->journal->tags)
          repository->write_file(instance->journal_name, *instance->journal);
      }
    }
    if (!closed) {
      // An image reopened from the list is written where it was: its
      // writer goes on (or closes it) with the id it has.
      if (!instance->is_direct() && use_image_op) instance->connection = image_op;
      ++it;
      continue;
    }
    trace_log_located(TRACE_LOG_LEVEL_INFO, L"The image %s was closed; its close is finished now.",
                      tessel::from_utf8(instance->name));
    if (closed_images.count(it->first) == 0 && write_closed_record(instance->base, instance->name, instance->id))
      closed_images[it->first] = closed_image{instance->base, instance->id, store_now()};
    remove_local_copies(instance->base, instance->name);
    it = instances.erase(it);
    changed = true;
  }
  if (changed) save_instances();
}

}  // namespace server
