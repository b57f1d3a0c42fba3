// The normal-mode action set: the configuration finished at the first
// normal start after the safe-mode set, the logs sent to the callback
// addresses the conversion left, and the agent removed.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "agent/agent_action.hpp"

namespace agent {

// Software\Orvane CallBacks (REG_MULTI_SZ, empty items skipped) and
// CallBackTimeOut (REG_DWORD seconds); both left as they are when the key
// or CallBacks is missing.
void read_callbacks(std::vector<std::wstring>& urls, std::uint32_t& timeout);
void delete_callbacks();

// One POST of the body: the libcurl result and the HTTP status.
struct post_result {
  int curl_code = 0;
  long status = 0;
};
using post_function = std::function<post_result(const std::string& url, const std::vector<std::string>& headers,
                                                const std::string& body)>;
// The passes over the URLs until one answers 200 or 202, or the time-out
// has passed since the first pass began (5 s between passes); true when one
// succeeded. The clock is the platform's.
bool post_to_callbacks(const std::vector<std::wstring>& urls, std::uint32_t timeout,
                       const std::vector<std::string>& headers, const std::string& body, const post_function& post);
// The status text of an HTTP status and the text of a libcurl result.
std::wstring http_status_text(long status);

// The event logs exported, "logs" of the agent folder packed and posted;
// the callback values deleted in every case.
void upload_logs_to_callbacks(const post_function& post = {});

class normal_mode_agent_action : public virtual agent_action {
 public:
  explicit normal_mode_agent_action(const operating_system& system) : agent_action(system) {}
  // Ends the process (exit code 0) after starting "<agent> -u", unless the
  // VMware Tools installation asked for a restart.
  void run() override;
  // The sequence up to the uninstallation; false when it ended in the
  // restart for VMware Tools.
  bool run_steps();
};

}  // namespace agent
