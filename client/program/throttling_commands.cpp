#include "client/program/throttling_commands.hpp"

#include <cmath>

#include "client/program/service_mode.hpp"
#include "client_service.h"
#include "common/connections/service_op.hpp"
#include "tessel/common/strings.hpp"

namespace client {

namespace quill = cloud::quill;

std::int32_t throttling_rate(float mib_per_second) {
  const double bytes = std::trunc(static_cast<double>(mib_per_second) * 1024.0 * 1024.0);
  if (!(bytes >= 1.0) || bytes > 2147483647.0) return 0;
  return static_cast<std::int32_t>(bytes);
}

int throttling_command(const boost::program_options::variables_map& vm, std::ostream& out) {
  quill::thrift_connect<quill::client_serviceClient> service(client_port, "localhost");
  if (!service.open()) {
    out << "Cannot connect to service." << std::endl;
    return 0;
  }
  try {
    if (vm.count("list-throttlings")) {
      std::map<std::string, std::string> list;
      service.client()->list_network_throttling(list);
      for (const auto& [key, value] : list) out << key << " : " << value << std::endl;
    } else {
      const std::string dest = vm["dest"].as<std::string>();
      const int port = vm["port"].as<int>();
      auto dests = tessel::split(dest, ",;", 0, true);
      std::string text = dest;
      if (port != 0) {
        text.clear();
        for (const auto& d : dests) text += (text.empty() ? "" : ",") + d + ":" + std::to_string(port);
      }
      if (vm.count("remove-throttling")) {
        bool done = service.client()->remove_network_throttling(dests, port);
        out << (done ? "Remove network throttling for destination '"
                     : "Failed to remove network throttling for destination '")
            << text << "'." << std::endl;
      } else if (vm.count("throttling")) {
        const float given = vm["throttling"].as<float>();
        std::int32_t rate = throttling_rate(given);
        if (given == 0 || (rate == 0 && std::trunc(static_cast<double>(given) * 1048576.0) == 0)) {
          out << "Network throughput throttling rate cannot be zero." << std::endl;
        } else if (rate == 0) {
          out << "Network throughput throttling rate must be between 1 byte/s and 2047 MiB/s." << std::endl;
        } else {
          bool done = service.client()->add_network_throttling(dests, port, rate);
          out << (done ? "Enable network throttling for destination '" : "Failed to enable throttling for destination '")
              << text << "'." << std::endl;
        }
      } else {
        out << "Please specify network throughput throttling rate." << std::endl;
      }
    }
  } catch (const quill::invalid_operation& e) {
    out << e.why << std::endl;
  } catch (const apache::thrift::TException& e) {
    out << e.what() << std::endl;
  }
  service.close();
  return 0;
}

}  // namespace client
