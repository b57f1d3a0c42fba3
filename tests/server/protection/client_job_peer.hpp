// The Python client job of tests/peers (client_job_peer.py) started for a
// test: the source disk, the snapshot set it takes, the file it records its
// calls in, and any further options.
#pragma once
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "program_process.hpp"

namespace protection_test {

inline std::unique_ptr<velmor_test::port_peer> start_client_job_peer(const std::string& disk, const std::string& set_id,
                                                                     const std::filesystem::path& calls,
                                                                     const std::vector<std::string>& options) {
  std::vector<std::string> a = {std::string(PROTECTION_TEST_PEERS) + "/client_job_peer.py",
                                "--gen",
                                PROTECTION_TEST_PY,
                                "--disk",
                                disk,
                                "--set-id",
                                set_id,
                                "--calls",
                                calls.string()};
  a.insert(a.end(), options.begin(), options.end());
  return std::make_unique<velmor_test::port_peer>(a);
}

}  // namespace protection_test
