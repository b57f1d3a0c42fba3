// The network adapters of a machine root: "<machine root>/net/adapters", the
// model that the stand-in netsh changes and the WMI adapter classes read.
//
// The file is text, one record per adapter: a line "[adapter]" starts a
// record, each further line "Property=value" gives one property under its
// WMI name (of Win32_NetworkAdapter or Win32_NetworkAdapterConfiguration;
// the two classes share the record). Values are percent-escaped; a list is
// its items joined by ','. A property that is not written is NULL; a list
// written with nothing after '=' is an empty list. Lines that do not parse
// are skipped, so a damaged file never stops a reader.
//
// Changes are read-modify-write under a lock file and swapped in whole
// (durable_file): a reader in any process sees the old or the new model,
// also when a writer is killed half-way.
#pragma once
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace platform::net {

struct model_adapter {
  std::map<std::string, std::string> properties;  // unescaped values

  bool has(const std::string& name) const { return properties.count(name) != 0; }
  std::optional<std::string> get(const std::string& name) const;
  std::vector<std::string> list(const std::string& name) const;
  void set(const std::string& name, const std::string& value) { properties[name] = value; }
  void set_list(const std::string& name, const std::vector<std::string>& items);
  void erase(const std::string& name) { properties.erase(name); }
};

std::filesystem::path adapter_model_path();
// Whether this machine root has an adapter model (else the host's adapters
// stand in, read-only).
bool adapter_model_exists();

std::string format_adapter_model(const std::vector<model_adapter>& adapters);
std::vector<model_adapter> parse_adapter_model(const std::string& text);

// The model as it is now; empty when there is none.
std::vector<model_adapter> load_adapter_model();
// Replaces the model with these adapters (made with its folder when missing).
bool save_adapter_model(const std::vector<model_adapter>& adapters);
// Reads the model, lets change edit it and, when change returns true,
// swaps the edited model in; all under the model's lock. False when there
// is no model, when change declined, or when the write failed.
bool update_adapter_model(const std::function<bool(std::vector<model_adapter>&)>& change);

}  // namespace platform::net
