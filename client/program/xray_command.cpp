#include "client/program/xray_command.hpp"

#include <thrift/TToString.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "client/program/service_mode.hpp"
#include "client_service.h"
#include "common/connections/service_op.hpp"
#include "tessel/common/archive.hpp"

namespace client {

namespace fs = std::filesystem;

int xray_command(const std::string& path, std::ostream& out, std::ostream& err) {
  std::error_code ec;
  if (fs::is_directory(path, ec)) {
    err << "Error: Output path '" << path << "' is a directory. Please specify a valid file path (e.g., " << path
        << "/output.zip)." << std::endl;
    return 0;
  }
  const fs::path parent = fs::path(path).parent_path();
  if (parent.empty() || !fs::is_directory(parent, ec)) {
    err << "Error: Parent directory '" << parent.string() << "' does not exist or is not accessible." << std::endl;
    return 0;
  }
  cloud::quill::thrift_connect<cloud::quill::client_serviceClient> service(client_port, "localhost");
  if (!service.open()) {
    err << "Cannot connect to service." << std::endl;
    return 0;
  }
  try {
    cloud::quill::machine host;
    service.client()->get_host_info(host, true);
    std::string bytes;
    service.client()->take_xray(bytes);
    std::stringstream stream(bytes);
    if (auto zip = tessel::archive::zip::create(stream)) {
      zip->add_data("meta.txt", apache::thrift::to_string(host));
      if (zip->close()) bytes = stream.str();
    }
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    if (file && file.write(bytes.data(), static_cast<std::streamsize>(bytes.size())) && file.flush())
      out << "Success: Output file created at '" << path << "' (" << bytes.size() << " bytes)" << std::endl;
    else
      err << "Error: Failed to open output file '" << path << "'" << std::endl;
  } catch (const apache::thrift::TException& e) {
    err << e.what() << std::endl;
  }
  service.close();
  return 0;
}

}  // namespace client
