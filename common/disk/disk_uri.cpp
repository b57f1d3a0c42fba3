#include "common/disk/disk_uri.hpp"

#include <algorithm>
#include <atomic>
#include "tessel/common/json_parser.hpp"
#include <boost/property_tree/ptree.hpp>
#include <charconv>
#include <sstream>

#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/registry.hpp"

namespace disk {

namespace {

std::string trimmed(std::string s) {
  const char* blanks = " \t\f\v\n\r";
  const auto first = s.find_first_not_of(blanks);
  if (first == std::string::npos) return {};
  return s.substr(first, s.find_last_not_of(blanks) - first + 1);
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

bool equal_no_case(const std::string& a, const std::string& b) { return lower(a) == lower(b); }

template <class T>
T number_of(const std::string& text) {
  T v = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  return ec == std::errc() && p == text.data() + text.size() ? v : 0;
}

std::string utf8(const std::wstring& s) { return tessel::to_utf8(s); }

}  // namespace

storage_disk properties_of(tessel::windows::storage::disk& d) {
  storage_disk s;
  s.serial_number = d.serial_number();
  s.partition_style = d.partition_style();
  s.signature = d.signature();
  s.guid = d.guid();
  s.friendly_name = d.friendly_name();
  s.port = d.scsi_port();
  s.path = d.scsi_bus();
  s.target = d.scsi_target_id();
  s.lun = d.scsi_logical_unit();
  s.unique_id = d.unique_id();
  s.unique_id_format = d.unique_id_format();
  s.ui_number = d.ui_number();
  return s;
}

bool usable_serial(const std::string& serial) {
  return serial.size() > 4 && serial != "VMWare NVME_0000" && serial != "2020202020202020202020202020202020202020";
}

std::string scsi_address_text(const storage_disk& d) {
  return tessel::format("%u:%u:%u:%u", static_cast<unsigned>(d.port), d.path, static_cast<unsigned>(d.target),
                        static_cast<unsigned>(d.lun));
}

// ---------------------------------------------------------------- disk_uri

disk_uri::disk_uri(const storage_disk& d)
    : friendly_name(utf8(d.friendly_name)),
      serial_number(trimmed(utf8(d.serial_number))),
      address(scsi_address_text(d)),
      partition_style(d.partition_style),
      mbr_signature(d.signature) {
  if (!d.guid.empty()) gpt_guid = d.guid;
  if (d.unique_id_format == 3) {
    unique_id = utf8(d.unique_id);
    unique_id_format = 3;
  }
}

disk_uri::disk_uri(const std::string& json) {
  boost::property_tree::ptree tree;
  std::istringstream in(json);
  boost::property_tree::read_json(in, tree);
  auto text = [&](const char* key) { return tree.get<std::string>(key, ""); };
  serial_number = text("serial_number");
  partition_style = number_of<std::uint32_t>(text("partition_style"));
  mbr_signature = number_of<std::uint32_t>(text("mbr_signature"));
  const std::string guid = text("gpt_guid");
  if (!guid.empty()) gpt_guid = guid;
  cluster_id = text("cluster_id");
  friendly_name = text("friendly_name");
  address = text("address");
  unique_id = text("unique_id");
  unique_id_format = number_of<std::uint32_t>(text("unique_id_format"));
  start = number_of<std::uint64_t>(text("start"));
  length = number_of<std::uint64_t>(text("length"));
}

namespace {
std::atomic<bool> client_rules{false};

bool lower_unique_id() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[L"LowerUniqueId"];
  return v.exists() && v.is_dword() && v.to_dword() != 0;
}
}  // namespace

void use_client_identity_rules(bool on) { client_rules = on; }
bool client_identity_rules() { return client_rules; }

std::string disk_uri::to_string() const {
  boost::property_tree::ptree tree;
  tree.put("serial_number", serial_number);
  tree.put("partition_style", std::to_string(partition_style));
  tree.put("mbr_signature", std::to_string(mbr_signature));
  tree.put("gpt_guid", gpt_guid == tessel::guid_() ? std::string() : gpt_guid.to_string());
  tree.put("cluster_id", cluster_id);
  tree.put("friendly_name", friendly_name);
  tree.put("address", address);
  tree.put("unique_id", client_rules && lower_unique_id() ? lower(unique_id) : unique_id);
  tree.put("unique_id_format", std::to_string(unique_id_format));
  tree.put("start", std::to_string(start));
  tree.put("length", std::to_string(length));
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, false);
  return out.str();
}

bool disk_uri::operator==(const disk_uri& o) const {
  if (!cluster_id.empty() && !o.cluster_id.empty()) return cluster_id == o.cluster_id;
  const bool serials = usable_serial(serial_number) && usable_serial(o.serial_number);
  if (unique_id_format == 3 && o.unique_id_format == 3 && !unique_id.empty() && !o.unique_id.empty()) {
    const bool both_dev =
        !client_rules && unique_id.rfind("/dev/", 0) == 0 && o.unique_id.rfind("/dev/", 0) == 0;
    if (!equal_no_case(unique_id, o.unique_id) && !both_dev) return false;
    return serials ? serial_number == o.serial_number : true;
  }
  if (serials) return serial_number == o.serial_number;
  if (partition_style != o.partition_style) return false;
  if (partition_style == 1) return mbr_signature == o.mbr_signature;
  if (partition_style == 2) return gpt_guid == o.gpt_guid;
  return !address.empty() && !o.address.empty() && address == o.address;
}

// ---------------------------------------------------------------- disk_uri_ex

disk_uri_ex::disk_uri_ex(const storage_disk& d) {
  tessel::plain_trace_scope scope(L"disk_uri_ex::disk_uri_ex");
  serial_number = trimmed(utf8(d.serial_number));
  scsi_address = scsi_address_text(d);
  lun = std::to_string(d.lun);
  scsi_port = std::to_string(d.port);
  scsi_target = std::to_string(d.target);
  if (d.unique_id_format == 3 && d.unique_id.size() == 16) zstack = "wwn-0x" + lower(utf8(d.unique_id));
  else if (d.unique_id_format == 0) zstack = tessel::format("pci-0000:00:%02x.0", d.ui_number);
  if (d.unique_id_format == 3) unique_id = utf8(d.unique_id);
}

disk_uri_ex::disk_uri_ex(const std::string& json) {
  tessel::plain_trace_scope scope(L"disk_uri_ex::disk_uri_ex");
  try {
    boost::property_tree::ptree tree;
    std::istringstream in(json);
    boost::property_tree::read_json(in, tree);
    auto text = [&](const char* key) { return tree.get<std::string>(key, ""); };
    serial_number = trimmed(text("serial_number"));
    zstack = text("zstack");
    scsi_address = text("scsi_address");
    if (scsi_address.empty()) scsi_address = text("address");
    customized_id = text("customized_id");
    lun = text("lun");
    image = text("image");
    snapshot = text("snapshot");
    unique_id = text("unique_id");
    path = text("path");
  } catch (const std::exception&) {
    trace_log_located(tessel::TRACE_LOG_LEVEL_DEBUG, L"Exception : (%S).", json);
  }
}

disk_uri_ex::disk_uri_ex(const cloud::quill::disk_info& record) {
  tessel::plain_trace_scope scope(L"disk_uri_ex::disk_uri_ex");
  if (static_cast<int>(record.type) != 0) return;
  const auto& p = record.detail.p;
  scsi_address = p.scsi_address;
  serial_number = trimmed(p.serial_number);
  customized_id = p.customized_id;
  unique_id = p.unique_id;
  zstack = p.address;
  // "port:bus:target:lun", four decimal numbers.
  std::istringstream parts(scsi_address);
  std::string field;
  std::vector<std::string> fields;
  while (std::getline(parts, field, ':')) fields.push_back(field);
  const bool numeric = fields.size() == 4 && std::all_of(fields.begin(), fields.end(), [](const std::string& f) {
                         return !f.empty() && std::all_of(f.begin(), f.end(), [](char c) { return c >= '0' && c <= '9'; });
                       });
  if (numeric) {
    lun = std::to_string(number_of<std::uint64_t>(fields[3]));
    scsi_port = std::to_string(number_of<std::uint64_t>(fields[0]));
    scsi_target = std::to_string(number_of<std::uint64_t>(fields[2]));
  }
}

bool disk_uri_ex::operator==(const disk_uri_ex& o) const {
  tessel::plain_trace_scope scope(L"disk_uri_ex::operator ==");
  if (usable_serial(serial_number) && usable_serial(o.serial_number)) return serial_number == o.serial_number;
  if (!zstack.empty() && !o.zstack.empty()) return zstack == o.zstack;
  if (!unique_id.empty() && !o.unique_id.empty()) return equal_no_case(unique_id, o.unique_id);
  const std::string zero = "00000000-0000-0000-0000-000000000000";
  if (!customized_id.empty() && !o.customized_id.empty() && customized_id != zero && o.customized_id != zero &&
      equal_no_case(customized_id, o.customized_id))
    return true;
  if (!lun.empty() && !o.lun.empty()) {
    if (scsi_target == "1" || o.scsi_target == "1") return false;
    if (tessel::windows::is_winpe()) return lun == o.lun;
    if (scsi_port == "0" || o.scsi_port == "0") return false;
    return lun == o.lun;
  }
  if (!scsi_address.empty() && !o.scsi_address.empty()) return scsi_address == o.scsi_address;
  return false;
}

}  // namespace disk
