#include "idl/secret_string.hpp"

#include <algorithm>
#include <ostream>

namespace cloud::quill {

std::ostream& operator<<(std::ostream& out, const secret_string&) { return out << secret_mask; }

std::string to_string(const secret_string&) { return secret_mask; }

const std::vector<secret_field>& secret_fields() {
  static const std::vector<secret_field> fields = {
      {"bmr_settings", "session_id"},
      {"remote_folder", "password"},
      {"remote_folder", "proxy_password"},
      {"vmware_connection", "password"},
      {"vmware_connection_ex", "password"},
      {"azure_blob_options", "storage_connection_string"},
      {"ceph_options", "password"},
      {"vmware_monitor", "password"},
      {"iscsi_connection_info", "password"},
      {"registration_info", "code"},
      {"registration_return", "session"},
  };
  return fields;
}

bool is_secret_field(std::string_view record, std::string_view field) {
  const auto& fields = secret_fields();
  return std::any_of(fields.begin(), fields.end(),
                     [&](const secret_field& f) { return f.record == record && f.field == field; });
}

}  // namespace cloud::quill
