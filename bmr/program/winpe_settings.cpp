/*
 * Carries the recovery program's settings between memory, a file and the registry. save copies the
 * fields into one Thrift record and replaces the file with its text; load parses that text and
 * fills the fields again; apply publishes the fields to the registry and then hands a copy of the
 * network table to a callback. save and apply hold the object's own lock while they read the
 * fields, whereas load takes none itself. Failures in save and load end in the trace log and do
 * not reach the caller as exceptions.
 */
#include "bmr/program/winpe_settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/exception/diagnostic_information.hpp>
#include <fstream>
#include <mutex>
#include <sstream>

#include "idl/t_serialize_transport.hpp"
#include "platform/durable_file.hpp"
#include "platform/process_env.hpp"
#include "quill_types.h"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

namespace bmr {

using tessel::from_utf8;
using tessel::to_utf8;
using tessel::trace_log;

namespace {

// Takes available, the bytes this caller may use, and not free, which can include reserved blocks.
// It throws when the volume cannot be queried; save catches that, so nothing is written then.
std::uint64_t file_system_free_space(const std::filesystem::path& folder) {
  return std::filesystem::space(folder).available;
}

std::vector<std::string> utf8_list(const std::vector<std::wstring>& items) {
  std::vector<std::string> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(to_utf8(i));
  return out;
}

std::vector<std::wstring> wide_list(const std::vector<std::string>& items) {
  std::vector<std::wstring> out;
  out.reserve(items.size());
  for (const auto& i : items) out.push_back(from_utf8(i));
  return out;
}

// Releases the lock on each way out of a scope, including the early return and the exceptions in
// save. It keeps only a reference, so the settings have to outlive it.
struct settings_lock {
  explicit settings_lock(winpe_settings& s) : s_(s) { s_.lock(); }
  ~settings_lock() { s_.unlock(); }
  winpe_settings& s_;
};

}  // namespace

winpe_settings::winpe_settings() : program_path(platform::program_path()), free_space(file_system_free_space) {}

// Appends to the whole name instead of replacing the extension: /opt/tool.bin gives
// /opt/tool.bin.cfg, where replace_extension would give /opt/tool.cfg.
std::filesystem::path winpe_settings::file_path() const { return std::filesystem::path(program_path.native() + ".cfg"); }

// Opens without O_CREAT, so a missing file is reported as a failure and not created empty.
bool write_file_flushed(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    trace_log(1, L"CreateFileW(%s) with error(%d)", platform::wide_name(path).c_str(), errno);
    return false;
  }
  if (::fsync(fd) != 0) {
    trace_log(1, L"FlushFileBuffers(%s) with error(%d)", platform::wide_name(path).c_str(), errno);
    ::close(fd);
    return false;
  }
  ::close(fd);
  return true;
}

void winpe_settings::save() {
  tessel::plain_trace_scope scope(L"winpe_settings::save");
  settings_lock guard(*this);
  try {
    const auto file = file_path();
    auto folder = file.parent_path();
    // A bare file name has an empty parent path, which the free space query could not resolve; the
    // current folder stands in for it.
    if (folder.empty()) folder = ".";
    const std::uint64_t available = free_space(folder);
    // Exactly 524288 free bytes still pass; one byte fewer leaves the old file as it is.
    if (available < settings_min_free_bytes) {
      trace_log(1, L"Available space %I64u bytes < %I64u bytes", available, settings_min_free_bytes);
      return;
    }
    cloud::quill::bmr_settings record;
    record.host_name = to_utf8(host_name);
    record.management = to_utf8(management);
    record.machine_id = to_utf8(machine_id);
    record.client_id = to_utf8(client_id);
    record.digital_id = to_utf8(digital_id);
    record.session_id = to_utf8(session_id);
    // The map key is not written. load rebuilds it from the entry's mac, so a key that differs
    // from its mac does not survive a save and load, and of two entries with one mac the later
    // wins.
    for (const auto& [key, entry] : network_table) {
      cloud::quill::network_info info;
      info.dnss = utf8_list(entry.dns_servers);
      info.gateways = utf8_list(entry.gateways);
      info.mac = to_utf8(entry.mac);
      for (std::size_t i = 0; i < entry.addresses.size(); ++i) {
        cloud::quill::ip_address a;
        a.address = to_utf8(entry.addresses[i]);
        // The pairing is the writer's duty; a missing mask is written empty
        // rather than read past the list.
        if (i < entry.masks.size()) a.subnet_mask = to_utf8(entry.masks[i]);
        info.addresses.push_back(a);
      }
      record.network_infos.push_back(info);
    }
    record.language_index = language_index;
    // A Thrift setter also marks an optional field as present; plain assignment would not, and the
    // field could be missing from the text.
    record.__set_is_keep(is_keep);
    record.__set_mode(static_cast<cloud::quill::transport_type::type>(mode));
    const std::string text = serialize_to_string(record);

    // The session travels in the clear: the file and its temporary copy are
    // the owner's only.
    platform::replace_options options;
    options.permissions = 0600;
    platform::durable_file out(file, options);
    if (!out.is_open() || !out.write(text) || !out.commit()) {
      trace_log(1, L"ReplaceFile('%s', '%s') with error(%d)", platform::wide_name(file).c_str(),
                (platform::wide_name(file) + L".tmp").c_str(), out.error());
    }
    write_file_flushed(file);
  } catch (const boost::exception& e) {
    trace_log(1, L"Cannot output config info.%S", boost::diagnostic_information(e).c_str());
  } catch (const std::exception& e) {
    trace_log(1, L"Cannot output config info. %S", e.what());
  } catch (...) {
  }
}

bool winpe_settings::load() {
  tessel::plain_trace_scope scope(L"winpe_settings::load");
  try {
    const auto file = file_path();
    std::error_code ec;
    // The error_code overload keeps a failed lookup from throwing: having no file yet is an
    // ordinary false, without a log line.
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    std::ifstream in(file, std::ios::binary);
    if (!in) return false;
    std::ostringstream content;
    content << in.rdbuf();
    // The whole text is parsed before the first field is assigned, so a text that does not parse
    // changes nothing.
    const auto record = deserialize_from_string<cloud::quill::bmr_settings>(content.str());

    host_name = from_utf8(record.host_name);
    management = from_utf8(record.management);
    machine_id = from_utf8(record.machine_id);
    client_id = from_utf8(record.client_id);
    digital_id = from_utf8(record.digital_id);
    session_id = from_utf8(record.session_id);
    language_index = record.language_index;
    is_keep = record.is_keep;
    mode = static_cast<std::int32_t>(record.mode);
    // Entries are merged into the table: one with the same MAC is replaced, and others already
    // there stay.
    for (const auto& info : record.network_infos) {
      network_table_entry entry;
      entry.mac = from_utf8(info.mac);
      for (const auto& a : info.addresses) {
        entry.addresses.push_back(from_utf8(a.address));
        entry.masks.push_back(from_utf8(a.subnet_mask));
      }
      entry.dns_servers = wide_list(info.dnss);
      entry.gateways = wide_list(info.gateways);
      // std::move is only a cast here: the key is taken from entry.mac before the assignment
      // empties the entry.
      network_table[entry.mac] = std::move(entry);
    }
    return true;
  } catch (const boost::exception& e) {
    trace_log(1, L"Cannot read config info.%S", boost::diagnostic_information(e).c_str());
  } catch (const std::exception& e) {
    trace_log(1, L"Cannot read config info. %S", e.what());
  } catch (...) {
  }
  return false;
}

// "1A,2b,100" gives the bytes 1A, 2B and 00. Each comma starts another item and an empty item is a
// zero byte, so "1A," gives 1A 00, and an empty text gives one zero byte, not none.
tessel::bytes parse_digital_id(const std::wstring& text) {
  tessel::bytes out;
  std::size_t start = 0;
  while (true) {
    const std::size_t end = text.find(L',', start);
    const std::wstring item = text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    unsigned value = 0;
    for (wchar_t c : item) {
      unsigned digit = 0;
      if (c >= L'0' && c <= L'9') digit = c - L'0';
      else if (c >= L'a' && c <= L'f') digit = c - L'a' + 10;
      else if (c >= L'A' && c <= L'F') digit = c - L'A' + 10;
      // Digits shifted out at the top do no harm, since only the last two characters reach the
      // result: "1234" ends as 34.
      value = (value << 4) | digit;
    }
    out.push_back(static_cast<unsigned char>(value & 0xFF));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  return out;
}

void winpe_settings::apply() {
  tessel::plain_trace_scope scope(L"winpe_settings::apply");
  std::map<std::wstring, network_table_entry> networks;
  {
    settings_lock guard(*this);
    networks = network_table;
    tessel::windows::registry key(tessel::windows::registry::create);
    if (key.open(L"Software\\Orvane")) {
      if (!host_name.empty()) key[L"HostName"] = host_name;
      if (!client_id.empty()) key[L"Client"] = client_id;
      if (!machine_id.empty()) key[L"Machine"] = machine_id;
      if (!digital_id.empty()) key[L"DigitalId"].set_binary(parse_digital_id(digital_id));
      // These values are written as a group, and only when both the session and the address are
      // known. An empty field skips its write; it does not delete a value already in the registry.
      if (!session_id.empty() && !management.empty()) {
        key[L"SessionId"] = session_id;
        key[L"MgmtAddr"] = management;
        key[L"AllowMultiple"] = platform::DWORD(0);
        key[L"Mode"] = static_cast<platform::DWORD>(mode);
        key[L"SavedSettings"] = platform::DWORD(1);
      }
    }
  }
  // Called after the lock is released, on a copy, so a slow callback does not block other users of
  // the settings. It also runs when the registry key could not be opened.
  if (network_reapply) network_reapply(networks);
}

}  // namespace bmr
