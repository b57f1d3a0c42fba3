// One request of the oVirt connector and its reader-writer: a fresh HTTPS
// client, http and https only, redirects answered rather than followed (the
// headers may carry the engine's bearer token, which must reach no other
// host); header lines holding a credential are wiped after the request.
#pragma once
#include <curl/curl.h>

#include <string>
#include <vector>

namespace server::clouds::ovirt_http {

enum class verb { get, post, put, del };

struct answer {
  CURLcode code = CURLE_OK;
  long status = 0;  // 0 when no answer arrived
  std::string body;
  std::string headers;
};

answer send(verb v, const std::string& url, std::vector<std::string> headers, const std::string& body = {});

}  // namespace server::clouds::ovirt_http
