// A machine of its own for whole passes: a fresh machine root and program
// folder, the image intake on a loopback port with its repository, and a
// folder for the disk images; Owner is the job owner the test gives.
#pragma once
#include <gtest/gtest.h>

#include "platform/process_env.hpp"
#include "replication_fixture.hpp"

namespace client::replication::test {

template <class Owner = owner>
struct pass_machine : ::testing::Test, server::test::folders {
  velmor_test::temp_dir root{"machine"};
  program_folder program;
  Owner me;
  std::shared_ptr<server::test::intake> intake = make();
  server::test::loopback_server server{intake};
  velmor_test::temp_dir images{"images"};

  void SetUp() override { platform::set_machine_root(root.path()); }
  void TearDown() override { platform::set_machine_root({}); }
};

}  // namespace client::replication::test
