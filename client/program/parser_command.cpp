#include "client/program/parser_command.hpp"

#include <system_error>

#include "client/jobs/job_kinds.hpp"
#include "client/replication/client_job.hpp"
#include "idl/t_serialize_transport.hpp"
#include "tessel/common/strings.hpp"
#include "platform/host_path.hpp"

namespace client {

namespace fs = std::filesystem;

void dump_job_detail(const fs::path& path, std::ostream& out) {
  std::string job_id, machine;
  cloud::quill::create_client_job job = replication::client_job_base::load_config(platform::wide_name(path), job_id, machine);
  out << "Machine ID : " << machine << "\n";
  out << serialize_to_debug_string(job) << "\n" << std::endl;
}

int parser_command(const std::wstring& value, std::ostream& out) {
  fs::path path(platform::host_path(value));
  std::error_code ec;
  if (!fs::exists(path, ec)) {
    // Only the file name is kept: the jobs folder is where the name is
    // looked for, whatever folder the value named.
    fs::path name = path.filename();
    if (name.extension() != ".src") name.replace_extension(".src");
    fs::path fallback = jobs_folder() / name;
    out << "'" << tessel::to_utf8(value) << "' doesnot exist. Try to dump '" << fallback.string() << "'." << std::endl;
    path = fallback;
  }
  if (fs::exists(path, ec))
    dump_job_detail(path, out);
  else
    out << "'" << path.string() << "' doesnot exist." << std::endl;
  return 0;
}

}  // namespace client
