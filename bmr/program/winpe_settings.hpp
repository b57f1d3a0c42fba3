// The settings of the recovery program: host name, management registration,
// machine identities, the static network configuration saved per adapter
// MAC, the interface language, the connection mode and "Keep Settings".
//
// They persist in "<program path>.cfg" as one bmr_settings record in the
// Thrift JSON protocol (other programs read and write the same file), and
// are applied to "Software\Orvane" of the local machine, where the services
// read them. The file holds the session in the clear, so it is made
// readable by its owner only.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "tessel/common/bytes.hpp"
#include "tessel/windows/critical_section.hpp"

namespace bmr {

struct network_table_entry {
  std::wstring mac;
  std::vector<std::wstring> addresses;
  std::vector<std::wstring> masks;  // one per address
  std::vector<std::wstring> dns_servers;
  std::vector<std::wstring> gateways;
};

// Fewer free bytes than this on the settings file's volume: nothing is saved.
constexpr std::uint64_t settings_min_free_bytes = 0x80000;

class winpe_settings : public tessel::windows::critical_section {
 public:
  winpe_settings();

  std::wstring host_name;
  std::wstring session_id;
  std::wstring management;
  std::wstring machine_id;
  std::wstring client_id;
  std::wstring digital_id;
  std::map<std::wstring, network_table_entry> network_table;
  std::int32_t language_index = 0;
  std::int32_t mode = 2;
  bool is_keep = true;

  // Writes the file under the object's lock; never throws.
  void save();
  // Takes over the file's values; false when there is none or it cannot be
  // read (the object is then unchanged).
  bool load();
  // Writes the registry values, then re-applies the saved network
  // configuration through network_reapply when one is set.
  void apply();

  // The settings file: the program path with ".cfg" appended.
  std::filesystem::path file_path() const;
  // Where the file lives; the running program's path unless set.
  std::filesystem::path program_path;

  // The free bytes for the caller on the volume of a folder (the file
  // system's answer unless replaced).
  std::function<std::uint64_t(const std::filesystem::path&)> free_space;
  // The network half of apply (the adapters of this machine); none: skipped.
  std::function<void(const std::map<std::wstring, network_table_entry>&)> network_reapply;
};

// The bytes of a digital identity text: hexadecimal numbers separated by ",",
// any other character counting as the digit 0, each cut to its low 8 bits.
tessel::bytes parse_digital_id(const std::wstring& text);

// Opens an existing file and flushes it to disk; false (logged) on failure.
bool write_file_flushed(const std::filesystem::path& path);

}  // namespace bmr
