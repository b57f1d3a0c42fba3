/*
 * Keeps the adapter records of a machine root as text and turns them into property maps and back.
 * Loading reads the file and parses it; saving formats the records and swaps the new file in
 * through durable_file. Both writers hold the lock file next to the model around write_model,
 * which takes no lock itself. List items are escaped before they are joined, and the line format
 * escapes the joined value again, so the two layers have to be undone in the reverse order.
 */
#include "platform/net/adapter_model.hpp"

#include <fstream>
#include <sstream>

#include "platform/durable_file.hpp"
#include "platform/process_env.hpp"
#include "platform/state_file.hpp"

namespace platform::net {

namespace {

// Characters with a meaning in the format, escaped in names and list items. A whole value needs
// only its line breaks escaped, as its line is split at the first '='.
constexpr const char* specials = "\r\n=,[]";

std::filesystem::path lock_path() { return adapter_model_path().parent_path() / "adapters.lock"; }

std::string read_whole(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The caller holds the lock. A failure at any step before commit is reported as false.
bool write_model(const std::vector<model_adapter>& adapters) {
  std::error_code ec;
  std::filesystem::create_directories(adapter_model_path().parent_path(), ec);
  durable_file f(adapter_model_path());
  return f.is_open() && f.write(format_adapter_model(adapters)) && f.commit();
}

}  // namespace

std::optional<std::string> model_adapter::get(const std::string& name) const {
  auto it = properties.find(name);
  if (it == properties.end()) return std::nullopt;
  return it->second;
}

// A missing property and an empty one both give no items; has() tells them apart. The split comes
// before the unescaping, so "a%2Cb,c" gives "a,b" and "c".
std::vector<std::string> model_adapter::list(const std::string& name) const {
  std::vector<std::string> items;
  auto it = properties.find(name);
  if (it == properties.end() || it->second.empty()) return items;
  // Stored escaped per item: the raw text keeps the separators.
  std::string item;
  for (char c : it->second) {
    if (c == ',') {
      items.push_back(percent_unescape(item));
      item.clear();
    } else {
      item += c;
    }
  }
  items.push_back(percent_unescape(item));
  return items;
}

// The counterpart of list(): each item is escaped by itself, so the commas left in the text are
// the separators.
void model_adapter::set_list(const std::string& name, const std::vector<std::string>& items) {
  std::string joined;
  for (std::size_t i = 0; i < items.size(); ++i) joined += (i ? "," : "") + percent_escape(items[i], specials);
  properties[name] = joined;
}

std::filesystem::path adapter_model_path() { return machine_root() / "net" / "adapters"; }

bool adapter_model_exists() {
  std::error_code ec;
  return std::filesystem::is_regular_file(adapter_model_path(), ec);
}

// A list property keeps its items escaped inside the record (so that a ','
// of an item never splits it); the line escapes the whole value once more.
std::string format_adapter_model(const std::vector<model_adapter>& adapters) {
  std::string out;
  for (const auto& a : adapters) {
    out += "[adapter]\n";
    for (const auto& [name, value] : a.properties)
      out += percent_escape(name, specials) + "=" + percent_escape(value, "\r\n") + "\n";
  }
  return out;
}

std::vector<model_adapter> parse_adapter_model(const std::string& text) {
  std::vector<model_adapter> adapters;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == "[adapter]") {
      adapters.emplace_back();
      continue;
    }
    // A '=' inside a name is escaped, so the first one ends the name and later ones belong to the
    // value. Lines ahead of the first record or with an empty name are skipped; a repeated name
    // keeps its last value.
    auto eq = line.find('=');
    if (adapters.empty() || eq == std::string::npos || eq == 0) continue;
    adapters.back().properties[percent_unescape(line.substr(0, eq))] = percent_unescape(line.substr(eq + 1));
  }
  return adapters;
}

// Takes no lock, which lets update_adapter_model call it while holding one.
std::vector<model_adapter> load_adapter_model() {
  if (!adapter_model_exists()) return {};
  return parse_adapter_model(read_whole(adapter_model_path()));
}

bool save_adapter_model(const std::vector<model_adapter>& adapters) {
  std::error_code ec;
  // The lock file lives in this folder, so the folder has to be there before the lock is taken.
  std::filesystem::create_directories(adapter_model_path().parent_path(), ec);
  state_lock lock(lock_path());
  return write_model(adapters);
}

bool update_adapter_model(const std::function<bool(std::vector<model_adapter>&)>& change) {
  if (!adapter_model_exists()) return false;
  state_lock lock(lock_path());
  // Read after the lock is taken: a model read earlier could miss another process's change, and
  // writing it back would undo that change.
  auto adapters = load_adapter_model();
  if (!change(adapters)) return false;
  return write_model(adapters);
}

}  // namespace platform::net
