// The set-up of an iSCSI connection: one run logs the machine's initiator
// on to the target with one-way CHAP, waits for the listed disks, brings
// them online, letters their volumes, cleans each volume by its ".excluded"
// list, runs the post script and reports the outcome to the console (or a
// server). The job lives in its ".ijob" file until its report is
// delivered, so a restart repeats an undelivered set-up.
//
// The ".ijob" file: a zip archive with one entry ".txt", an indented JSON
// object {"iscsi_connection_info": <the request as Thrift JSON text>} in
// which the CHAP user name and secret are stored protected for this
// machine. A file that holds the JSON text itself loads as well.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "quill_types.h"
#include "tessel/common/job.hpp"

namespace client {

// The name of the variable that hands the CHAP secret to PowerShell.
extern const wchar_t* const chap_secret_variable;

// One PowerShell command line of the log-on, and the variables the command
// gets for itself.
struct powershell_command {
  std::wstring command_line;
  std::vector<std::pair<std::wstring, std::wstring>> environment;
};

// A value as one PowerShell single-quoted string: every quote character
// that ends such a string (' and U+2018 to U+201B) doubled.
std::wstring powershell_quote(const std::wstring& value);
// The syntax of the values that reach a command line unescaped by meaning:
// an iSCSI qualified name ("iqn.", "eui." or "naa." forms) and a portal
// address (host name, IPv4 or IPv6 address).
bool is_iscsi_name(const std::wstring& iqn);
bool is_portal_address(const std::wstring& portal);

// The log-on commands, built from the request's values. The secret is
// never on a command line: the Connect-IscsiTarget line names the variable
// that carries it.
powershell_command get_target_command(const std::wstring& iqn);
powershell_command remove_portal_command(const std::wstring& portal);
powershell_command new_portal_command(const std::wstring& portal);
powershell_command connect_command(const std::wstring& iqn, const std::wstring& user, const std::wstring& secret);

class iscsi_setup_job : public tessel::removeable_job {
 public:
  // Raises invalid_operation for an id that cannot name a file (empty, or
  // with "\", "/", ":" or a control character). Makes the jobs folder.
  explicit iscsi_setup_job(const cloud::quill::iscsi_connection_info& info);

  // The job of a job file; empty when the file holds none (logged).
  static std::shared_ptr<iscsi_setup_job> load(const std::filesystem::path& file);
  // Writes the job file in one durable step; false (logged, the old file
  // kept) when it cannot be written.
  bool save_config();

  void execute() override;
  void interrupt() override {}
  void remove() override;

  const std::filesystem::path& file() const { return file_path; }
  const cloud::quill::iscsi_connection_info& connection() const { return info; }

  // The pause between passes and after bringing a disk online, in
  // milliseconds.
  static std::uint64_t pass_pause_ms, online_pause_ms;

 private:
  void log_on();
  bool prepare_disks();
  cloud::quill::recovery_job_detail result(bool found) const;

  cloud::quill::iscsi_connection_info info;
  std::filesystem::path file_path;
};

// Adds the ".ijob" kind to the table of job kinds: the job files that come
// back at service start run once.
void register_iscsi_setup_job_kind();

}  // namespace client
