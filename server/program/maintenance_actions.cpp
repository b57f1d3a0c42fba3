#include "server/program/maintenance_actions.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <streambuf>

#include "base_service.h"
#include "common/connections/mgmt_op.hpp"
#include "common/connections/service_op.hpp"
#include "common/connections/ssl_socket_factory.hpp"
#include "common/webdav/http_client.hpp"
#include "common/webdav/webdav.hpp"
#include "common_service.h"
#include "idl/t_serialize_transport.hpp"
#include "platform/durable_file.hpp"
#include "server/jobs/server_job.hpp"
#include "server/program/server_service_handler.hpp"
#include "server_service.h"
#include "tessel/common/strings.hpp"
#include "tessel/windows/environment.hpp"

namespace server {

namespace fs = std::filesystem;
namespace po = boost::program_options;
namespace quill = cloud::quill;

const char* const url_password_variable = "VELMOR_URL_PASSWORD";

namespace {

std::string now_text() {
  return boost::posix_time::to_simple_string(boost::posix_time::second_clock::universal_time());
}

// A stream buffer that writes into a durable replacement.
class durable_buffer : public std::streambuf {
 public:
  explicit durable_buffer(platform::durable_file& file) : file_(file) {}

 protected:
  std::streamsize xsputn(const char* data, std::streamsize n) override {
    return file_.write(std::string_view(data, static_cast<std::size_t>(n))) ? n : 0;
  }
  int_type overflow(int_type c) override {
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    char byte = traits_type::to_char_type(c);
    return file_.write(std::string_view(&byte, 1)) ? c : traits_type::eof();
  }

 private:
  platform::durable_file& file_;
};

std::string option(const po::variables_map& vm, const char* name) {
  return vm.count(name) ? vm[name].as<std::string>() : std::string();
}

// --password, from the standard input ("-") or the environment when the
// command line does not carry it.
std::string url_password(const po::variables_map& vm, std::istream& in) {
  std::string password = option(vm, "password");
  if (password == "-") {
    password.clear();
    std::getline(in, password);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return password;
  }
  if (password.empty())
    if (const char* value = std::getenv(url_password_variable)) password = value;
  return password;
}

int download(const std::string& url, const std::string& output, const std::string& user, const std::string& password,
             std::ostream& out) {
  fs::path target = output;
  std::error_code ec;
  if (fs::is_directory(target, ec)) target /= download_file_name(url);
  platform::replace_options options;
  options.keep_permissions = true;
  // The old file stays until the new one is whole; a failed download leaves
  // no partial file behind.
  platform::durable_file file(target, options);
  common::http_client client(true);
  long status = 0;
  CURLcode code = CURLE_WRITE_ERROR;
  if (file.is_open()) {
    durable_buffer buffer(file);
    std::ostream body(&buffer);
    code = client.get(url, user, password, status, body);
  }
  if (code == CURLE_OK && status == 200 && file.commit()) {
    out << "Successfully download the file \"" << url << "\" to \"" << target.string() << "\"" << std::endl;
    return 0;
  }
  file.discard();
  if (code != CURLE_OK)
    out << "Cannot download the file \"" << url << "\". Error : " << curl_easy_strerror(code) << std::endl;
  else if (status == 200)
    out << "Cannot download the file \"" << url << "\". Error : " << std::generic_category().message(file.error())
        << std::endl;
  else
    out << "Cannot download the file \"" << url << "\". Response: " << status << std::endl;
  return 1;
}

int upload(const std::string& url, const std::string& path, const std::string& user, const std::string& password,
           std::ostream& out) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) {
    out << "Please specify the correct uploading file!" << std::endl;
    return 1;
  }
  common::curl_global_once();
  auto dav = common::webdav::connect(url, user, password, 0, "", 0, "", "", 300);
  if (!dav) {
    out << "Cannot connect the url \"" << url << "\"" << std::endl;
    std::string why = common::webdav::connect_failure();
    if (!why.empty()) out << why << std::endl;
    return 1;
  }
  std::ifstream in(path, std::ios::binary);
  if (in && dav->write(fs::path(path).filename().string(), in)) {
    out << "Successfully upload the file \"" << path << "\"" << std::endl;
    return 0;
  }
  out << "Cannot upload the file \"" << path << "\"." << std::endl;
  return 1;
}

}  // namespace

std::string download_file_name(const std::string& url) {
  std::string name = fs::path(url).filename().string();
  auto pieces = tessel::split_core(name, "=", 0, true);
  if (pieces.size() > 1) name = pieces.back();
  std::string clean;
  for (char c : name)
    if (std::string(":*?<>|\"").find(c) == std::string::npos) clean += c;
  return clean;
}

int dump_host_info(std::ostream& out) {
  try {
    server_service_handler handler(false);
    out << "Start time : " << now_text() << std::endl;
    quill::machine m;
    handler.get_host_info(m, true);
    out << serialize_to_debug_string(m) << std::endl;
    out << "End time : " << now_text() << std::endl;
    return 0;
  } catch (const apache::thrift::TException& e) {
    out << e.what() << std::endl;
    return 1;
  }
}

void print_job_file(const std::wstring& path, std::ostream& out) {
  std::error_code ec;
  auto status = fs::status(tessel::to_utf8(path), ec);
  if (!ec && fs::exists(status)) {
    server_job::dump_job_detail(path);
    return;
  }
  out << "'" << tessel::to_utf8(path) << "' doesnot exist!" << std::endl;
}

int renew_writing_job(const std::string& job_id, const std::string& management, int port, std::ostream& out) {
  quill::thrift_connect<quill::server_serviceClient> service(20001, "127.0.0.1");
  if (!service.open()) {
    out << "Cannot connect to service!" << std::endl;
    return 0;
  }
  quill::job_trigger trigger;
  trigger.type = quill::trigger_type::interval;
  trigger.interval = 1;
  quill::create_job_detail detail;
  detail.type = quill::job_type::writing_job;
  detail.triggers = {trigger};
  detail.management = tessel::split(management, ",;", 0, true);
  detail.port = port;
  detail.group.clear();
  try {
    service.client()->get_machine_id(detail.machine_id);
    if (service.client()->update_job(job_id, detail))
      out << "Renew writing job " << job_id << " with management " << management << " (" << port << ")" << std::endl;
    else
      out << "Failed to renew" << std::endl;
  } catch (const std::exception&) {
    out << "Failed to renew" << std::endl;
  }
  service.close();
  return 0;
}

int set_service_debug_level(int level, const std::string& host, bool client, std::ostream& out) {
  level = level < 2 ? 2 : level > 5 ? 5 : level;
  quill::thrift_connect<quill::common_serviceClient> service(client ? 20005 : 20001, host);
  if (!service.open()) {
    out << "Cannot connect to " << host << std::endl;
    return 0;
  }
  try {
    service.client()->set_debug_level(level);
    out << "Set debug level to " << level << std::endl;
  } catch (const apache::thrift::TException& e) {
    out << e.what() << std::endl;
  }
  service.close();
  return 0;
}

int reset_protection_job(const std::string& job_id, std::ostream& out) {
  quill::thrift_connect<quill::server_serviceClient> service(20001, "127.0.0.1");
  if (!service.open()) {
    out << "Cannot connect to service!" << std::endl;
    return 0;
  }
  for (auto type : {quill::job_type::physical_reading_job, quill::job_type::writing_job}) {
    try {
      service.client()->reset_job(job_id, type);
      out << "Reset job : " << job_id << (type == quill::job_type::physical_reading_job ? ".prt" : ".wrt")
          << std::endl;
    } catch (const std::exception&) {
    }
  }
  service.close();
  return 0;
}

int discard_snapshot(const po::variables_map& vm, std::ostream& out) {
  if (!vm.count("management") || !vm.count("discard")) {
    out << "Both --management and --discard are needed to discard a snapshot." << std::endl;
    return 1;
  }
  if (!quill::get_server_ssl_factory(tessel::windows::get_module_folder())) return 1;
  const std::string management = vm["management"].as<std::string>(), snapshot = vm["discard"].as<std::string>();
  const int port = vm["port"].as<int>();
  try {
    server_service_handler handler(false);
    std::string machine_id = handler.get_machine_id();
    quill::mgmt_op op({management}, management, port);
    if (!op.open()) {
      out << "Cannot connect management server : " << management << ":" << port << std::endl;
      return 1;
    }
    bool done = op.client()->discard_snapshots(machine_id, snapshot);
    op.close();
    out << (done ? "Successfully discard snapshot : " : "Failed to discard snapshot : ") << snapshot << std::endl;
    return done ? 0 : 1;
  } catch (const apache::thrift::TException& e) {
    out << e.what() << std::endl;
    return 1;
  }
}

int transfer_file(const po::variables_map& vm, std::istream& in, std::ostream& out) {
  const std::string url = option(vm, "url"), user = option(vm, "user");
  if (vm.count("output")) return download(url, option(vm, "output"), user, url_password(vm, in), out);
  if (vm.count("upload")) return upload(url, option(vm, "upload"), user, url_password(vm, in), out);
  return 1;
}

}  // namespace server
