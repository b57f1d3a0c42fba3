#include "server/cloud/cloud_op.hpp"

#include "tessel/common/json_parser.hpp"
#include <cstdio>
#include <mutex>
#include <sstream>
#include <thrift/transport/TTransportException.h>

#include "platform/clock.hpp"
#include "server/cloud/openstack_cloud_op.hpp"
#include "server/cloud/ovirt_op.hpp"
#include "server/cloud/phegda_cloud_op.hpp"
#include "server/cloud/zstack_cloud_op.hpp"
#include "server/jobs/management_link.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/registry.hpp"

namespace server::clouds {

namespace pt = boost::property_tree;

std::string format_curl_error(CURLcode code) {
  const char* what = curl_easy_strerror(code);
  return "[" + std::to_string(static_cast<int>(code)) + "]" + (what ? what : "");
}

std::string backup_info::to_json() const {
  pt::ptree t;
  t.put("cbt", cbt);
  t.put("cbt_info", cbt_info);
  t.put("uri", uri);
  t.put("uuid", uuid);
  t.put("is_full", is_full ? "true" : "false");
  return rest::to_json(t);
}

backup_info backup_info::from_json(const std::string& text) {
  backup_info b;
  if (text.empty()) return b;
  try {
    pt::ptree t = rest::parse(text);
    b.cbt = rest::text(t, "cbt");
    b.cbt_info = rest::text(t, "cbt_info");
    b.uri = rest::text(t, "uri");
    b.uuid = rest::text(t, "uuid");
    b.is_full = t.get<bool>("is_full", true);
  } catch (const std::exception&) {
    return backup_info{};
  }
  return b;
}

namespace rest {

std::string text(const pt::ptree& tree, const std::string& path) { return tree.get<std::string>(path, ""); }

std::uint64_t number(const pt::ptree& tree, const std::string& path) {
  std::string t = text(tree, path);
  if (t.empty() || t.size() > 19) return 0;
  for (char c : t)
    if (c < '0' || c > '9') return 0;
  return std::stoull(t);
}

std::string to_json(const pt::ptree& tree) {
  std::ostringstream out;
  pt::write_json(out, tree, false);
  return out.str();
}

std::string json_escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\u%04x", c);
      out += b;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

pt::ptree parse(const std::string& text) {
  std::istringstream in(text);
  pt::ptree t;
  pt::read_json(in, t);
  return t;
}

bool encode_segment(const std::string& id, std::string& out) {
  if (id.empty() || id == "." || id == "..") return false;
  static const char hex[] = "0123456789ABCDEF";
  out.clear();
  for (unsigned char c : id) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return true;
}

bool plain_credentials_allowed() {
  tessel::windows::registry key(tessel::windows::registry::read_only);
  if (!key.open(L"Software\\Orvane")) return false;
  auto& v = key[L"AllowPlainCloudCredentials"];
  return v.exists() && v.to_dword() == 1;
}

void error_line(int level, const char* file, int line, const std::string& url, const std::string& body,
                CURLcode code, long status) {
  if (!tessel::trace_log_enabled(level)) return;
  tessel::trace_log_at(level, file, line, L"%s - %s (%s, %d)", tessel::from_utf8(common::redact_url(url)),
                       tessel::from_utf8(body), tessel::from_utf8(format_curl_error(code)), static_cast<int>(status));
}

}  // namespace rest

std::shared_ptr<cloud_op> cloud_op::make(const pt::ptree& settings, const std::string& factory_host) {
  const std::string type = rest::text(settings, "CloudType");
  if (type == "OpenStack") return std::make_shared<openstack_cloud_op>(settings);
  if (type == "ZStack" || type == "ZSphere") return std::make_shared<zstack_cloud_op>(settings);
  if (type == "Phegda") return std::make_shared<phegda_cloud_op>(settings);
  if (type == "OVIRT") return std::make_shared<ovirt_op>(settings, factory_host);
  return nullptr;
}

std::shared_ptr<cloud_op> cloud_op::get(management_link& link, const std::string& cloud_id) {
  using apache::thrift::transport::TTransportException;
  std::string answer;
  std::string host;
  {
    // Released on every way out, errors of the settings included.
    std::unique_lock<management_link> held(link);
    if (!link.open()) return nullptr;
    bool answered = false;
    for (int attempt = 1; attempt <= 2 && !answered; ++attempt) {
      const bool last = attempt == 2;
      try {
        if (attempt > 1 && !link.open()) return nullptr;
        link.client().get_cloud_info(answer, std::string(), cloud_id);
        answered = true;
      } catch (const ::cloud::quill::invalid_operation& e) {
        trace_log_located(tessel::TRACE_LOG_LEVEL_ERROR, L"get_cloud_info: %s", tessel::from_utf8(e.what()));
        return nullptr;
      } catch (const TTransportException& e) {
        const int level = last ? tessel::TRACE_LOG_LEVEL_ERROR : tessel::TRACE_LOG_LEVEL_INFO;
        trace_log_located(level, L"get_cloud_info: %s", tessel::from_utf8(e.what()));
        if (e.getType() != TTransportException::TIMED_OUT) link.disconnect();
      } catch (const std::exception& e) {
        const int level = last ? tessel::TRACE_LOG_LEVEL_ERROR : tessel::TRACE_LOG_LEVEL_INFO;
        trace_log_located(level, L"get_cloud_info: %s", tessel::from_utf8(e.what()));
        link.disconnect();
      }
      if (!answered && !last) platform::current_clock().sleep_ms(1000);
    }
    if (!answered) return nullptr;
    host = link.get_host();
  }
  return make(rest::parse(answer), host);
}

}  // namespace server::clouds
