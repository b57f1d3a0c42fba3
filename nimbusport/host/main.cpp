// nimbusport: the host of the virtual storage miniport (see host.hpp). It
// runs in the foreground until SIGTERM or SIGINT.
#include <csignal>
#include <cstdio>
#include <exception>
#include <string>

#include "nimbusport/host/host.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/trace_log.hpp"

namespace {
std::atomic<bool> stop_flag{false};
void on_signal(int) { stop_flag = true; }
}  // namespace

int main(int argc, char** argv) {
  if (argc > 1) {
    const std::string arg = argv[1];
    const bool help = arg == "--help" || arg == "-h";
    std::fprintf(help ? stdout : stderr,
                 "usage: nimbusport\n"
                 "  runs the host of the virtual storage miniport in the foreground until SIGTERM or SIGINT;\n"
                 "  its control socket is storport/nimbusport.sock of the machine root (VELMOR_MACHINE_ROOT).\n");
    return help ? 0 : 2;
  }
  platform::init_process_locale();
  std::signal(SIGTERM, on_signal);
  std::signal(SIGINT, on_signal);
  std::signal(SIGPIPE, SIG_IGN);
  try {
    nimbusport::host::host h(platform::machine_root());
    h.run(stop_flag);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "nimbusport: %s\n", e.what());
    return 1;
  }
  return 0;
}
