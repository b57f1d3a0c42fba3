// A driver package's setup information (INF) file, read without the setup
// engine so that the driver can be planned into a Windows system that is not
// running (typically an offline image mounted as a folder, its registry
// reached through an offline hive editor).
//
// The reader keeps every section in memory (comments cut at the first ";"
// outside quotes, continuation lines joined) and answers queries about the
// Version and Strings sections and the source and destination tables.
// Matching picks the model that fits a target system and a device; planning
// turns the chosen install section into setup actions, which apply
// themselves to a registry editor and the target's folders.
//
// Everything named by the INF is confined: file names carry no separator
// and are not "." or "..", folders below the package stay below the package
// folder, destinations stay below the target's system root. A package is
// matched only with a verified signature unless `allow_unsigned` is set.
#pragma once
#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"

namespace tessel::windows {

struct inf_less {
  bool operator()(const std::wstring& a, const std::wstring& b) const;
};
// Keys compare without regard to case.
using inf_table = std::map<std::wstring, std::wstring, inf_less>;

struct inf_source_disk {
  std::int32_t disk_id = 0;
  std::wstring tag_or_cab_file;
  std::wstring path;
  bool is_cabinet = false;
};

struct inf_source_file {
  std::wstring file_name;
  std::int32_t disk_id = 0;
  std::wstring subdirectory;
};

struct inf_destination_dir {
  std::wstring key;
  std::int32_t dirid = 0;
  std::wstring subdirectory;
};

struct inf_os_decoration {
  std::wstring text;
  std::wstring architecture;
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t product_type = 0;
  std::uint32_t suite_mask = 0;
};

struct inf_model {
  std::wstring description;
  std::wstring install_section;
  std::wstring hardware_id;
  std::vector<std::wstring> compatible_ids;
};

struct inf_manufacturer {
  std::wstring name;
  std::wstring models_section;
  std::vector<inf_os_decoration> decorations;
  std::wstring get_models_section() const;
};

// Line parsers.
std::wstring strip_inf_comment(const std::wstring& line);
inf_table parse_key_values(const std::vector<std::wstring>& lines);
std::optional<inf_source_disk> parse_source_disk_name(const std::wstring& line);
std::optional<inf_source_file> parse_source_disk_file(const std::wstring& line);
std::optional<inf_destination_dir> parse_destination_dir(const std::wstring& line);
inf_os_decoration parse_os_decoration(const std::wstring& text);
bool os_decoration_precedes(const inf_os_decoration& a, const inf_os_decoration& b);

// Numbers as the INF writes them: decimal, or C notation ("0x" hexadecimal,
// leading-0 octal); leading white space and a sign accepted, 0 without digits.
std::int64_t inf_decimal(const std::wstring& text);
std::uint32_t inf_number(const std::wstring& text);

// A file name as the INF may name one: not empty, no separator, no drive,
// not "." or "..".
bool is_plain_inf_file_name(const std::wstring& name);
// The folder below base named by a relative INF path (either separator);
// nothing when it is absolute, names a drive or climbs with "..".
std::optional<std::filesystem::path> confined_inf_path(const std::filesystem::path& base, const std::wstring& relative);

class setup_inf_file {
 public:
  // ---- setup actions ----
  class setup_action {
   public:
    virtual ~setup_action() = default;
    virtual bool check(reg_edit_base* editor) = 0;
    virtual bool apply(reg_edit_base* editor) = 0;
    virtual bool exists(reg_edit_base* editor) = 0;
    virtual bool remove(reg_edit_base* editor) = 0;
  };

  class setup_action_file : public setup_action {
   public:
    static constexpr std::uint32_t COPYFLG_NO_OVERWRITE = 0x00000010;
    static constexpr std::uint32_t COPYFLG_REPLACEONLY = 0x00000400;
    std::wstring source_name;
    std::wstring target_name;
    std::wstring source_folder;
    std::wstring target_folder;
    std::uint32_t copy_flags = 0;
    bool system_file = false;
    bool in_cabinet = false;
    // The INF named a file or folder outside the package or the target:
    // the action never applies.
    bool refused = false;
    bool check(reg_edit_base* editor) override;
    bool apply(reg_edit_base* editor) override;
    bool exists(reg_edit_base* editor) override;
    bool remove(reg_edit_base* editor) override;
  };

  class setup_action_registry : public setup_action {
   public:
    HKEY root = nullptr;
    std::wstring root_name;
    std::wstring key_path;
    std::wstring value_name;
    std::uint32_t flags = 0;
    bool remove_action = false;
    std::wstring value;
    bool check(reg_edit_base* editor) override;
    bool apply(reg_edit_base* editor) override;
    bool exists(reg_edit_base* editor) override;
    bool remove(reg_edit_base* editor) override;
  };

  class setup_action_service_entry : public setup_action {
   public:
    std::wstring entry_name;
    std::wstring service_key;
    std::uint32_t flags = 0;
    std::vector<std::wstring> values;
    bool check(reg_edit_base* editor) override;
    bool apply(reg_edit_base* editor) override;
    bool exists(reg_edit_base* editor) override;
    bool remove(reg_edit_base* editor) override;
  };

  class setup_action_service : public setup_action {
   public:
    static constexpr std::uint32_t SPSVCINST_ASSOCSERVICE = 0x00000002;
    std::wstring service_name;
    std::wstring class_guid;
    std::uint32_t start_type = 0;
    std::uint32_t flags = 0;
    std::vector<std::shared_ptr<setup_action_service_entry>> entries;
    bool check(reg_edit_base* editor) override;
    bool apply(reg_edit_base* editor) override;
    bool exists(reg_edit_base* editor) override;
    bool remove(reg_edit_base* editor) override;
  };

  using action_list = std::vector<std::shared_ptr<setup_action>>;

  // ---- matching ----
  struct match_device_info {
    std::wstring manufacturer;
    std::wstring architecture;
    std::wstring hardware_id;
    std::wstring inf_path;
    std::wstring driver_version_text;
    std::uint32_t match_ranking = 0;
    bool compatible_match = false;
    std::uint64_t driver_version = 0;
    boost::posix_time::ptime driver_date;
    bool is_signed = false;
    std::wstring signer_name;
    std::uint32_t signer_score = 0;
    bool uses_driver_database = false;
    std::vector<inf_model> models;
  };

  setup_inf_file();
  virtual ~setup_inf_file();

  // Packages without a verified signature are matched only when this is set.
  bool allow_unsigned = false;

  std::wstring path;
  std::wstring driver_version_text;
  boost::posix_time::ptime driver_date;
  inf_table version;
  inf_table strings;
  std::map<std::wstring, std::vector<std::wstring>, inf_less> sections;

  bool load(const std::wstring& file);

  std::wstring get_class_guid() const;
  std::wstring get_driver_ver() const;
  std::wstring get_catalog_file() const;
  std::wstring get_provider() const;
  std::wstring get_driver_version_text() const { return driver_version_text; }
  std::uint64_t get_driver_version() const;
  // The name the offline driver injection gives the package in the driver
  // database: "<inf file name>_<architecture>_<V x H + L as 16 hex digits>",
  // lower case, V the packed DriverVer version and H, L the high and low
  // halves of the DriverVer date as a file time.
  static std::wstring driver_database_package_name(const std::wstring& inf_file_name, const std::wstring& architecture,
                                                   std::uint64_t driver_version,
                                                   const boost::posix_time::ptime& driver_date);
  inf_table get_strings() const { return strings; }
  std::vector<std::wstring> get_section_names() const;
  std::vector<std::wstring> get_section_lines(const std::wstring& section) const;
  bool has_section(const std::wstring& section) const;
  const std::vector<std::wstring>& lines_of(const std::wstring& section) const;

  static std::wstring expand_string(const inf_table& table, const std::wstring& text);
  static std::wstring expand_value(const inf_table& table, const std::wstring& text);
  static std::vector<std::wstring> expand_list(const inf_table& table, const std::vector<std::wstring>& texts);

  std::map<std::int32_t, inf_source_disk> get_source_disks_names(const std::wstring& decoration) const;
  std::map<std::wstring, inf_source_file, inf_less> get_source_disks_files(const std::wstring& decoration) const;
  std::map<std::wstring, inf_destination_dir, inf_less> get_destination_dirs() const;

  // Matching.
  std::shared_ptr<match_device_info> get_install_info(const operating_system& target,
                                                      const std::vector<std::wstring>& hardware_ids,
                                                      const std::vector<std::wstring>& compatible_ids) const;
  std::vector<inf_manufacturer> get_manufacturers(const operating_system& target) const;
  std::vector<inf_model> get_models(const inf_manufacturer& manufacturer) const;
  bool verify_signature(const operating_system& target, std::wstring& signer, std::uint32_t& score) const;

  // Planning.
  action_list get_setup_actions(const std::shared_ptr<match_device_info>& match, const std::wstring& system_root,
                                reg_edit_base* editor, const std::wstring& instance_id) const;
  action_list get_section_actions(const std::wstring& section, const std::wstring& system_root,
                                  const std::wstring& architecture, const std::wstring& hardware_key,
                                  const std::wstring& driver_key) const;
  action_list get_directive_actions(const std::wstring& section, const std::wstring& system_root,
                                    const std::wstring& architecture, const std::wstring& relative_key) const;
  action_list get_file_actions(const std::vector<std::wstring>& values, const std::wstring& system_root,
                               const std::wstring& architecture) const;
  action_list get_registry_actions(const std::vector<std::wstring>& sections, const std::wstring& relative_key,
                                   bool remove) const;
  action_list get_service_actions(const std::vector<std::wstring>& values) const;
  static std::vector<std::shared_ptr<setup_inf_file>> get_include_files(const std::vector<std::wstring>& names,
                                                                        const std::wstring& system_root);
  static action_list get_needs_actions(const std::vector<std::shared_ptr<setup_inf_file>>& files,
                                       const std::vector<std::wstring>& sections, const std::wstring& system_root,
                                       const std::wstring& architecture);
  // Orders registry actions by the length of their key path; any other pair
  // is unordered. Use with stable_order_actions, which keeps every
  // non-registry action in its place.
  static bool setup_action_order(const std::shared_ptr<setup_action>& a, const std::shared_ptr<setup_action>& b);
  static void stable_order_actions(action_list& actions);

  // The registry root for an AddReg/DelReg root text; null when unknown.
  static HKEY registry_root(const std::wstring& root_text);
  // The folder below the system root for a dirid; empty for unknown ones.
  static std::wstring dirid_folder(std::int32_t dirid);
  // True when the target file should be replaced by the source.
  static bool is_newer_file_version(const std::wstring& source, const std::wstring& target);
};

}  // namespace tessel::windows
