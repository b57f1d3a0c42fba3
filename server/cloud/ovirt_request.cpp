/*
 * Maps a verb onto one call of a one-shot client and folds the outcome into a single answer, whose
 * status is 0 whenever the transport itself failed.
 */
#include "server/cloud/ovirt_request.hpp"

#include <algorithm>

#include "common/webdav/http_client.hpp"

namespace server::clouds::ovirt_http {

answer send(verb v, const std::string& url, std::vector<std::string> headers, const std::string& body) {
  answer a;
  common::http_client http(true);
  http.set_web_only(true);
  http.set_follow_redirects(false);
  switch (v) {
    case verb::get:
      a.code = http.get_with_headers(url, headers, a.status, a.body, a.headers, 0);
      break;
    case verb::post:
      a.code = http.post(url, {}, {}, {}, headers, body.data(), body.size(), a.status, a.body, a.headers, 0);
      break;
    case verb::put:
      a.code = http.put(url, {}, {}, {}, headers, body.data(), body.size(), a.status, a.body, a.headers, 0);
      break;
    case verb::del:
      a.code = http.delete_request(url, {}, {}, {}, headers, nullptr, 0, a.status, a.body, a.headers, 0);
      break;
  }
  // headers is this function's own copy, so the wipe leaves the caller's strings usable for its
  // next request.
  for (auto& h : headers)
    if (h.rfind("Authorization:", 0) == 0) std::fill(h.begin(), h.end(), '\0');
  if (a.code != CURLE_OK) a.status = 0;
  return a;
}

}  // namespace server::clouds::ovirt_http
