/*
 * Reads and writes the role's state as line-based text files below role_folder(). A machine comes
 * in through read_lines and parse_machine and goes out through machine_text and replace, which
 * puts a whole new file in place. Nothing here takes the lock file: a caller that reads, changes
 * and writes back must hold it around the whole sequence. read_machines keeps parsed files in a
 * cache shared by the process, while read_machine parses its file on each call.
 */
#include "platform/hyperv/host_state.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <cwctype>
#include <fstream>
#include <sstream>

#include "platform/com/com_base.hpp"
#include "platform/process_env.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"
#include "platform/virtual_disk/image_layer.hpp"

namespace platform::hyperv {

namespace fs = std::filesystem;

namespace {

// The equals sign is escaped beside the line breaks because read_lines splits at the first one: a
// switch name holding it would otherwise be cut in two.
std::string escape(const std::wstring& s) { return percent_escape(wide_to_utf8(s), "\r\n="); }
std::wstring unescape(const std::string& s) { return utf8_to_wide(percent_unescape(s)); }

// "name=value" lines of a file; false when it does not open.
bool read_lines(const fs::path& file, std::vector<std::pair<std::string, std::string>>& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    // The stream is binary, so a file with CRLF endings leaves a carriage return here. One that
    // belongs to a value is stored escaped and is not touched.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto eq = line.find('=');
    if (eq == std::string::npos) continue;
    out.emplace_back(line.substr(0, eq), line.substr(eq + 1));
  }
  return true;
}

bool replace(const fs::path& file, const std::string& text) {
  std::error_code ec;
  // The error is dropped because a folder that could not be made shows up next, when the file does
  // not open. The first write also creates the role folder itself, after which role_installed
  // answers true.
  fs::create_directories(file.parent_path(), ec);
  durable_file f(file);
  return f.is_open() && f.write(text) && f.commit();
}

std::optional<std::uint64_t> number(const std::string& s) {
  // With at most 19 digits the largest text, 9999999999999999999, is still below 2^64 (about
  // 1.8e19), so stoull cannot throw. Signs and spaces are refused.
  if (s.empty() || s.size() > 19 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  return std::stoull(s);
}

bool flag(const std::string& s) { return s == "TRUE" || s == "true" || s == "1"; }

// A machine name is a GUID text: it names a file only in that form.
bool is_machine_name(const std::wstring& name) {
  // Both cases of hex digit pass. As nothing but digits and dashes gets through, the name cannot
  // hold a separator or dots that would lead out of the machines folder.
  if (name.size() != 36) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? name[i] != L'-' : !std::iswxdigit(static_cast<wint_t>(name[i]))) return false;
  }
  return true;
}

fs::path machine_file(const std::wstring& name) { return role_folder() / "machines" / (wide_to_utf8(name) + ".vm"); }

std::optional<machine> parse_machine(const fs::path& file) {
  std::vector<std::pair<std::string, std::string>> lines;
  if (!read_lines(file, lines)) return std::nullopt;
  machine m;
  // The resource the last property line belonged to, so the search below runs only when the device
  // changes. It points into m.resources, where push_back may move the elements, and is therefore
  // set anew after each one.
  resource* r = nullptr;
  for (const auto& [key, raw] : lines) {
    std::wstring v = unescape(raw);
    auto dot = key.find('.');
    if (dot != std::string::npos) {
      std::wstring device = utf8_to_wide(key.substr(0, dot));
      std::string prop = key.substr(dot + 1);
      if (!r || r->device != device) {
        r = nullptr;
        for (auto& x : m.resources)
          if (x.device == device) r = &x;
        // A property whose device had no Resource line before it is dropped.
        if (!r) continue;
      }
      if (prop == "ResourceType") {
        r->type = static_cast<std::uint32_t>(number(raw).value_or(0));
      } else if (prop == "ResourceSubType") {
        r->subtype = v;
      } else if (prop == "Parent") {
        r->parent = v;
      } else if (prop == "AddressOnParent") {
        r->address_on_parent = v;
      } else if (prop == "HostResource") {
        r->host_resource.push_back(v);
      } else if (prop == "Address") {
        r->address = v;
      } else if (prop == "StaticMacAddress") {
        r->static_mac = flag(raw);
      } else if (prop == "ElementName") {
        r->element_name = v;
      } else if (prop == "VirtualSystemIdentifiers") {
        r->identifiers.push_back(v);
      }
      continue;
    }
    if (key == "Name") {
      m.name = v;
    } else if (key == "ElementName") {
      m.element_name = v;
    } else if (key == "EnabledState") {
      // Unreadable numbers fall back to the defaults of the struct: 3 (off) here, 1 processor and
      // 512 MiB below.
      m.enabled_state = static_cast<std::uint16_t>(number(raw).value_or(3));
    } else if (key == "VirtualSystemSubType") {
      m.subtype = v;
    } else if (key == "ConfigurationDataRoot") {
      m.configuration_data_root = v;
    } else if (key == "SecureBootEnabled") {
      m.secure_boot = flag(raw);
    } else if (key == "Notes") {
      m.notes.push_back(v);
    } else if (key == "Processors") {
      m.processors = number(raw).value_or(1);
    } else if (key == "Memory") {
      m.memory = number(raw).value_or(512);
    } else if (key == "Resource") {
      m.resources.push_back({});
      m.resources.back().device = v;
      r = &m.resources.back();
    }
  }
  // Unknown keys and odd values are tolerated, but without a well-formed Name the whole file
  // counts as no machine.
  if (!is_machine_name(m.name)) return std::nullopt;
  return m;
}

// The Resource line must come before its property lines, since parse_machine looks the device up
// among those already read. Empty optional texts are left out and read back as empty; lists take
// one line an item, which keeps their order.
std::string machine_text(const machine& m) {
  std::ostringstream o;
  o << "Name=" << escape(m.name) << "\n"
    << "ElementName=" << escape(m.element_name) << "\n"
    << "EnabledState=" << m.enabled_state << "\n"
    << "VirtualSystemSubType=" << escape(m.subtype) << "\n"
    << "ConfigurationDataRoot=" << escape(m.configuration_data_root) << "\n"
    << "SecureBootEnabled=" << (m.secure_boot ? "TRUE" : "FALSE") << "\n";
  for (const auto& n : m.notes) o << "Notes=" << escape(n) << "\n";
  o << "Processors=" << m.processors << "\n"
    << "Memory=" << m.memory << "\n";
  for (const auto& r : m.resources) {
    std::string d = escape(r.device);
    o << "Resource=" << d << "\n"
      << d << ".ResourceType=" << r.type << "\n"
      << d << ".ResourceSubType=" << escape(r.subtype) << "\n";
    if (!r.parent.empty()) o << d << ".Parent=" << escape(r.parent) << "\n";
    if (!r.address_on_parent.empty()) o << d << ".AddressOnParent=" << escape(r.address_on_parent) << "\n";
    for (const auto& h : r.host_resource) o << d << ".HostResource=" << escape(h) << "\n";
    if (!r.address.empty()) o << d << ".Address=" << escape(r.address) << "\n";
    o << d << ".StaticMacAddress=" << (r.static_mac ? "TRUE" : "FALSE") << "\n";
    if (!r.element_name.empty()) o << d << ".ElementName=" << escape(r.element_name) << "\n";
    for (const auto& i : r.identifiers) o << d << ".VirtualSystemIdentifiers=" << escape(i) << "\n";
  }
  return o.str();
}

}  // namespace

// Compares the full InstanceID exactly, case included: machine A with device B matches
// Microsoft:A\B. The pointer leads into resources and is void once an element is added.
resource* machine::find(const std::wstring& id) {
  for (auto& r : resources)
    if (instance_id(r.device) == id) return &r;
  return nullptr;
}

const resource* machine::find(const std::wstring& id) const { return const_cast<machine*>(this)->find(id); }

fs::path role_folder() { return machine_root() / "hyperv"; }

bool role_installed() {
  std::error_code ec;
  return fs::is_directory(role_folder(), ec);
}

fs::path lock_file() { return role_folder() / ".lock"; }

std::vector<virtual_switch> read_switches() {
  std::vector<virtual_switch> out;
  std::vector<std::pair<std::string, std::string>> lines;
  if (!read_lines(role_folder() / "switches", lines)) return out;
  for (const auto& [name, element] : lines)
    if (!name.empty()) out.push_back({unescape(name), unescape(element)});
  return out;
}

bool write_switches(const std::vector<virtual_switch>& switches) {
  std::string text;
  for (const auto& s : switches) text += escape(s.name) + "=" + escape(s.element_name) + "\n";
  return replace(role_folder() / "switches", text);
}

// A missing settings file gives an empty text, for which the methods answer without a job. Of
// repeated lines the last wins.
std::wstring method_jobs() {
  std::vector<std::pair<std::string, std::string>> lines;
  read_lines(role_folder() / "settings", lines);
  std::wstring out;
  for (const auto& [k, v] : lines)
    if (k == "MethodJobs") out = unescape(v);
  return out;
}

std::vector<machine> read_machines() {
  std::vector<machine> out;
  std::error_code ec;
  std::vector<fs::path> files;
  // When the folder is missing, ec is set and the loop does not run; an error midway ends the list
  // with the files found so far.
  for (fs::directory_iterator it(role_folder() / "machines", ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".vm") files.push_back(it->path());
  std::sort(files.begin(), files.end());
  // Parsed files are kept while their identity (inode, size, change time)
  // stays: a replacement is a new inode, so another process's change is seen.
  struct cached {
    ino_t inode;
    off_t size;
    std::int64_t changed;
    std::optional<machine> parsed;
  };
  static std::mutex lock;
  static std::map<fs::path, cached> cache;
  std::lock_guard g(lock);
  // Holds only files still present, so a removed machine leaves the cache when this map replaces
  // it. A file that did not parse is kept too, as an empty result, and is not parsed again until
  // it changes.
  std::map<fs::path, cached> kept;
  for (const auto& f : files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) continue;
    std::int64_t changed = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    auto it = cache.find(f);
    if (it != cache.end() && it->second.inode == st.st_ino && it->second.size == st.st_size &&
        it->second.changed == changed) {
      kept[f] = it->second;
    } else {
      kept[f] = {st.st_ino, st.st_size, changed, parse_machine(f)};
    }
    if (kept[f].parsed) out.push_back(*kept[f].parsed);
  }
  cache = std::move(kept);
  return out;
}

std::optional<machine> read_machine(const std::wstring& name) {
  if (!is_machine_name(name)) return std::nullopt;
  auto m = parse_machine(machine_file(name));
  // The name inside must match the file's: otherwise write_machine, which goes by m.name, would
  // put the change into another file.
  if (m && m->name != name) return std::nullopt;
  return m;
}

bool write_machine(const machine& m) {
  if (!is_machine_name(m.name)) return false;
  return replace(machine_file(m.name), machine_text(m));
}

bool remove_machine(const std::wstring& name) {
  if (!is_machine_name(name)) return false;
  std::error_code ec;
  // remove answers false for a file that was not there, so a second removal reports failure.
  bool removed = fs::remove(machine_file(name), ec);
  return removed && flush_folder_entries(role_folder() / "machines");
}

std::wstring new_name() {
  std::wstring t = guid_text(vdisk::random_guid());
  // Cuts the braces off, 38 characters to the 36 that is_machine_name asks for.
  t = t.substr(1, t.size() - 2);
  for (auto& c : t) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return t;
}

}  // namespace platform::hyperv
