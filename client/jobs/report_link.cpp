#include "client/jobs/report_link.hpp"

#include "tessel/common/strings.hpp"

namespace client {

namespace quill = cloud::quill;

report_link::report_link(std::vector<std::string> consoles, std::int32_t console_port,
                         std::vector<std::string> servers, int server_port)
    : consoles_(std::move(consoles)),
      servers_(std::move(servers)),
      console_port_(console_port),
      server_port_(server_port) {}

std::vector<std::string> report_link::listed(const std::string& field) {
  std::vector<std::string> out;
  if (!field.empty())
    for (const auto& item : tessel::split(field, ",", 0, true)) out.push_back(item);
  return out;
}

bool report_link::open() {
  server_.reset();
  if (!consoles_.empty()) {
    if (!console_) console_ = std::make_unique<quill::mgmt_op>(consoles_, std::string(), console_port_);
    if (console_->open()) return true;
  }
  console_.reset();
  for (const auto& address : servers_) {
    auto c = std::make_unique<quill::thrift_connect<quill::server_serviceClient>>(server_port_, address);
    if (c->open()) {
      server_ = std::move(c);
      return true;
    }
  }
  return false;
}

}  // namespace client
