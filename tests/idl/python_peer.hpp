// Runs the Python peer of the interface definition: a script of this folder,
// with the Python code generated from the same .thrift files on its path.
#pragma once

#include <string>
#include <vector>

namespace idl_test {

struct peer_result {
  int exit_code = -1;
  std::string output;  // standard output and standard error together
};

// Runs `<Debian's python3> <script> --gen <generated code> <arguments...>` from the
// scripts folder and waits for it. Arguments are passed as they are, without
// a shell.
peer_result run_python_peer(const std::string& script, const std::vector<std::string>& arguments);

}  // namespace idl_test
