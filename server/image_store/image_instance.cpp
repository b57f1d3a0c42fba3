#include "server/image_store/image_instance.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <filesystem>
#include <sstream>

#include "common/image_format/counted_blocks.hpp"
#include "platform/clock.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/guid.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace server {

namespace pt = boost::property_tree;
using tessel::TRACE_LOG_LEVEL_ERROR;

bool iless::operator()(const std::string& a, const std::string& b) const {
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) {
    int x = fold(static_cast<unsigned char>(a[i])), y = fold(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

boost::posix_time::ptime store_now() {
  auto t = platform::current_clock().utc_now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  return boost::posix_time::ptime(boost::gregorian::date(1970, 1, 1)) + boost::posix_time::microseconds(us);
}

namespace {
std::wstring join(const std::wstring& folder, const std::wstring& name) { return folder + L"\\" + name; }
}  // namespace

image_instance::image_instance()
    : id(tessel::guid_::create().to_string()), created_time(store_now()), updated_time(created_time) {}

std::wstring image_instance::header_path() const { return join(tessel::to_wstring(base), tessel::to_wstring(name)); }

void image_instance::name_files() {
  journal_name = tessel::to_wstring(name) + L".journal";
  journal_path = join(tessel::to_wstring(base), journal_name);
  name_mutex = std::make_unique<tessel::named_mutex>(name);
  journal_mutex = std::make_unique<tessel::named_mutex>(tessel::to_string(journal_name));
}

std::shared_ptr<image_instance> image_instance::create(const cloud::quill::create_image_info& info) {
  tessel::plain_trace_scope trace(L"image_instance::create");
  auto instance = std::make_shared<image_instance>();
  auto header = std::make_shared<server::image_file>();
  header->replica_id = tessel::from_utf8(info.replica_id);
  header->name = tessel::from_utf8(info.name);
  header->base = tessel::from_utf8(info.base);
  header->parent = tessel::from_utf8(info.parent);
  header->source = tessel::from_utf8(info.source);
  if (info.cdp)
    header->attributes += L".cdp";
  else if (info.enable_non_cache_mode)
    header->attributes += L".non_cache_mode";
  header->size = static_cast<std::uint64_t>(info.size);
  header->cdr = info.cdr ? 1 : 0;
  header->buffer_size = static_cast<std::uint32_t>(info.buffer_size);
  instance->image_file = header;
  instance->name = info.name;
  instance->base = info.base;
  instance->replica_id = info.replica_id;
  instance->journal = std::make_shared<image_journal>();
  instance->name_files();
  return instance;
}

namespace {
template <class Record>
std::shared_ptr<Record> read_with_backup(const std::shared_ptr<connection_op>& connection, const std::wstring& path) {
  for (const std::wstring& p : {path, path + L".bk"}) {
    auto record = std::make_shared<Record>();
    std::int32_t bytes = 0;
    if (connection->read_file(p, *record, bytes, nullptr)) return record;
  }
  return {};
}
}  // namespace

std::shared_ptr<image_instance> image_instance::create(const std::shared_ptr<connection_op>& connection,
                                                       const std::string& base, const std::string& name) {
  tessel::plain_trace_scope trace(L"image_instance::create");
  if (base.empty() || name.empty() || !connection) return {};
  std::wstring header_path = join(tessel::to_wstring(base), tessel::to_wstring(name));
  auto header = read_with_backup<server::image_file>(connection, header_path);
  if (!header) return {};
  auto journal = read_with_backup<image_journal>(connection, header_path + L".journal");
  if (!journal) return {};
  // The counted-blocks record: its whole entries count, a torn tail not.
  std::stringstream record;
  counted_blocks counted;
  if (connection->exists(header_path + L".journal.count") && connection->read_file(header_path + L".journal.count", record))
    counted = read_counted_blocks(record.view());
  if (counted.any && counted.count > journal->block_count) journal->block_count = counted.count;
  auto instance = std::make_shared<image_instance>();
  instance->image_file = header;
  instance->journal = journal;
  instance->counted = journal->block_count;
  instance->counted_whole = counted.whole;
  instance->queue.committed = instance->queue.next = journal->block_count;
  instance->repository_count = journal->block_count;
  instance->name = name;
  instance->base = base;
  instance->replica_id = tessel::to_utf8(header->replica_id);
  instance->name_files();
  return instance;
}

bool image_instance::save(const std::wstring& path, const instance_map& instances) {
  tessel::plain_trace_scope trace(L"image_instance::save");
  std::string text;
  try {
    pt::ptree tree, list;
    for (const auto& [key, i] : instances) {
      pt::ptree e;
      e.put("base", i->base);
      e.put("name", i->name);
      e.put("id", i->id);
      e.put("created_time", boost::posix_time::to_simple_string(i->created_time));
      e.put("updated_time", boost::posix_time::to_simple_string(i->updated_time));
      list.push_back({"", e});
    }
    if (list.empty())
      tree.put("instances", "");
    else
      tree.add_child("instances", list);
    std::ostringstream out;
    pt::write_json(out, tree, true);
    text = out.str();
  } catch (const boost::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot output image instances info.%s", tessel::get_diagnostic_message(&e));
    return false;
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot output image instances info - unexpected exception.");
    return false;
  }
  // Written beside the list, flushed, and swapped in with its folder entry.
  std::filesystem::path target(platform::wide_to_utf8(path));
  if (!platform::replace_file_contents(target, text)) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"ReplaceFile('%s', '%s') with error(%d)", path, path + L".tmp",
                      static_cast<int>(errno));
    return false;
  }
  return true;
}

instance_map image_instance::load(const std::wstring& path) { return load(path, connection_op::get_local_db_op()); }

instance_map image_instance::load(const std::wstring& path, const std::shared_ptr<connection_op>& db,
                                  std::size_t* listed) {
  if (listed) *listed = 0;
  tessel::plain_trace_scope trace(L"image_instance::load");
  instance_map out;
  std::filesystem::path file(platform::wide_to_utf8(path));
  std::error_code ec;
  if (!std::filesystem::exists(file, ec)) return out;
  try {
    pt::ptree tree;
    pt::read_json(file.string(), tree);
    const pt::ptree& list = tree.get_child("instances");
    for (const auto& element : list) {
      if (listed) ++*listed;
      std::string base = element.second.get<std::string>("base");
      std::string name = element.second.get<std::string>("name");
      if (base.empty() || name.empty()) continue;
      auto instance = create(db, base, name);
      if (!instance) continue;
      instance->id = element.second.get<std::string>("id");
      instance->created_time = boost::posix_time::time_from_string(element.second.get<std::string>("created_time"));
      instance->updated_time = boost::posix_time::time_from_string(element.second.get<std::string>("updated_time"));
      if (instance->created_time.is_special() || instance->updated_time.is_special())
        throw std::runtime_error("an unreadable time");
      out[name] = instance;
    }
  } catch (const boost::exception& e) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"can't read config info.%s (%s)", tessel::get_diagnostic_message(&e), path);
    out.clear();
    if (listed) *listed = unreadable_list;
  } catch (...) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Cannot read the config file.");
    out.clear();
    if (listed) *listed = unreadable_list;
  }
  return out;
}

}  // namespace server
