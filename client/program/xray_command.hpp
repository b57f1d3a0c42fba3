// The command line's x-ray: the running service's archive, with the host
// description added, written to a file.
#pragma once
#include <ostream>
#include <string>

namespace client {

int xray_command(const std::string& path, std::ostream& out, std::ostream& err);

}  // namespace client
