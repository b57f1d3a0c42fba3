// One Apache WebDAV server per test suite, and connections to it.
#pragma once
#include <gtest/gtest.h>

#include <memory>

#include "common/webdav/webdav.hpp"
#include "peers/webdav_server.hpp"

namespace common::test {

class webdav_suite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new velmor_test::peers::webdav_server(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static std::shared_ptr<webdav> open(const std::string& url) {
    const auto& o = server->options();
    return webdav::connect(url, o.user, o.password, 0, "", 0, "", "", 60, true, true);
  }
  static std::shared_ptr<webdav> open() { return open(server->url()); }
  // A connection whose base is a new collection named after the running test.
  static std::shared_ptr<webdav> fresh() {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    auto root = open();
    if (!root || !root->create_directory(name)) return {};
    return open(server->url() + "/" + name);
  }
  static std::filesystem::path fresh_files() {
    return server->files() / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  static inline velmor_test::peers::webdav_server* server = nullptr;
};

}  // namespace common::test
