// The server's small command-line actions for administrators: the host
// record, a job file, renewing a writing job's management addresses, the
// trace level of a running program, resetting a protection job, controlling
// the own service, discarding a snapshot at the management console, and
// downloading or uploading a file. Each writes its outcome to out and
// answers the program's exit code (the job file print answers nothing: the
// start-up path follows it).
#pragma once
#include <boost/program_options.hpp>
#include <istream>
#include <ostream>
#include <string>

namespace server {

// The environment variable that may hold --password of --url (so that the
// password appears in no process listing); "--password -" reads it from the
// first line of the standard input instead.
extern const char* const url_password_variable;

int dump_host_info(std::ostream& out);
void print_job_file(const std::wstring& path, std::ostream& out);
int renew_writing_job(const std::string& job_id, const std::string& management, int port, std::ostream& out);
int set_service_debug_level(int level, const std::string& host, bool client, std::ostream& out);
int reset_protection_job(const std::string& job_id, std::ostream& out);
int discard_snapshot(const boost::program_options::variables_map& vm, std::ostream& out);
int transfer_file(const boost::program_options::variables_map& vm, std::istream& in, std::ostream& out);

// The file name a download into a folder takes from the URL: its last path
// element, after the last "=" when there is one, without the characters
// that no Windows file name may hold.
std::string download_file_name(const std::string& url);

}  // namespace server
