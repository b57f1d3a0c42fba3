#include "stand_in.hpp"

#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tessel/common/json_parser.hpp"
#include <cstring>
#include <sstream>

#include "common/webdav/http_client.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace cloud_test {

namespace fs = std::filesystem;
namespace pt = boost::property_tree;

namespace {

std::vector<std::string> arguments(const std::string& script, const fs::path& state,
                                   const std::vector<std::string>& extra,
                                   const velmor_test::peers::certificate_files* tls) {
  std::vector<std::string> a{std::string(CLOUD_PEERS) + "/" + script, state.string()};
  a.insert(a.end(), extra.begin(), extra.end());
  if (tls) {
    a.push_back(tls->cert.string());
    a.push_back(tls->key.string());
  }
  return a;
}

}  // namespace

stand_in::stand_in(const std::string& script, const std::vector<std::string>& extra,
                   const velmor_test::peers::certificate_files* tls)
    : peer_(arguments(script, state_.path(), extra, tls)), tls_(tls != nullptr) {
  std::string c = velmor_test::read_file(state_.path() / "control_port");
  control_ = c.empty() ? 0 : std::stoi(c);
}

std::string stand_in::control(const std::string& path, const std::string& body) {
  common::http_client http(false);
  long status = 0;
  std::string answer, headers;
  http.post("http://127.0.0.1:" + std::to_string(control_) + path, {}, body, status, answer, headers, 0);
  return answer;
}

std::vector<stand_in::request> stand_in::requests() {
  common::http_client http(false);
  long status = 0;
  std::string answer;
  http.get("http://127.0.0.1:" + std::to_string(control_) + "/requests", {}, {}, status, answer);
  std::istringstream in("{\"r\":" + answer + "}");
  pt::ptree t;
  pt::read_json(in, t);
  std::vector<request> out;
  for (const auto& [k, r] : t.get_child("r")) {
    request q{r.get<std::string>("method"), r.get<std::string>("path"), r.get<std::string>("body"), {},
              r.get<int>("status", 0)};
    for (const auto& [k2, h] : r.get_child("headers")) {
      auto it = h.begin();
      std::string name = it->second.data();
      q.headers.emplace_back(name, std::next(it)->second.data());
    }
    out.push_back(std::move(q));
  }
  return out;
}

int stand_in::count(const std::string& method, const std::string& path_part) {
  int n = 0;
  for (const auto& r : requests()) n += r.method == method && r.path.find(path_part) != std::string::npos;
  return n;
}

std::string header(const stand_in::request& r, const std::string& name) {
  for (const auto& [k, v] : r.headers)
    if (k == name) return v;
  return "<none>";
}

captured_log::captured_log(const fs::path& file) : file_(file), old_(tessel::trace_log_get_file()) {
  level_ = tessel::trace_log_get_level();
  tessel::trace_log_set_level(5);
  tessel::trace_log_set_file(file.wstring());
}

captured_log::~captured_log() {
  tessel::trace_log_set_file(old_);
  tessel::trace_log_set_level(level_);
}

void set_plain_opt_in(bool on) {
  tessel::windows::registry key(tessel::windows::registry::create);
  if (key.open(L"Software\\Orvane")) key[L"AllowPlainCloudCredentials"] = static_cast<std::uint32_t>(on ? 1 : 0);
}

std::optional<platform::disks::disk_entry> disk_of(const std::string& identity) {
  std::istringstream in(identity);
  pt::ptree t;
  pt::read_json(in, t);
  const std::string serial = t.get<std::string>("serial_number");
  for (const auto& d : platform::disks::list_disks())
    if (d.serial == serial) return d;
  return std::nullopt;
}

std::wstring drive(const platform::disks::disk_entry& d) { return L"\\\\.\\PhysicalDrive" + std::to_wstring(d.number); }


}  // namespace cloud_test
