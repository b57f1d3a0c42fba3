// The connector settings that reach the oVirt engine stand-in on the
// loopback (its test login, not a real one).
#pragma once
#include <boost/property_tree/ptree.hpp>

namespace cloud_test {

inline boost::property_tree::ptree ovirt_settings() {
  boost::property_tree::ptree s;
  s.put("CloudType", "OVIRT");
  s.put("server", "127.0.0.1");
  s.put("username", "admin");
  s.put("password", "secret");
  s.put("profile", "internal");
  return s;
}

}  // namespace cloud_test
