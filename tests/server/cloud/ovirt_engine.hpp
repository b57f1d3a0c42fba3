// The oVirt engine and image I/O stand-in, the engine on port 443 (taken
// only inside a network namespace of the test's own): its disks seeded and
// read back, and the connector settings that reach it.
#pragma once
#include <boost/property_tree/ptree.hpp>
#include <cstdint>
#include <filesystem>
#include <string>

#include "ovirt_settings.hpp"
#include "peers/test_certificates.hpp"
#include "stand_in.hpp"

namespace cloud_test {

class ovirt_engine : public stand_in {
 public:
  static inline const std::string vm_id = "6f1c2a3b-0d4e-4f5a-8b6c-7d8e9f0a1b2c";

  explicit ovirt_engine(const velmor_test::peers::certificate_files& tls) : stand_in("ovirt_peer.py", {"443"}, &tls) {}
  bool up() const { return stand_in::up() && port() == 443; }
  std::filesystem::path disk_file(const std::string& id) const { return state() / "disks" / id; }
  void seed_disk(const std::string& id, std::uint64_t size, const std::string& vm = vm_id,
                 const std::string& extra = "") {
    control("/seed_disk", "{\"id\":\"" + id + "\",\"name\":\"name-" + id + "\",\"size\":" + std::to_string(size) +
                              ",\"vm\":\"" + vm + "\"" + extra + "}");
  }
  boost::property_tree::ptree settings() const { return ovirt_settings(); }
};

}  // namespace cloud_test
