// What a program installs at its start: the platform storage back-ends, so
// that the storage factory builds them instead of answering that they are
// not available; a back-end installed before (a test's) is kept.
#include "common/services/program_start.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "platform/process_env.hpp"
#include "test_support.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/msft_storage.hpp"
#include "tessel/windows/storage/storage_factory.hpp"
#include "tessel/windows/storage/vds_storage.hpp"

namespace {

using namespace tessel::windows;

TEST(program_start, the_storage_factory_builds_the_platform_back_ends_once_installed) {
  velmor_test::temp_dir root{"machine"};
  platform::set_machine_root(root.path());
  ::unsetenv("VDS_STORAGE");
  com_init com;
  storage_factory_parts old = set_storage_factory_parts({});
  EXPECT_THROW(storage::get(L"", L"", L""), storage::exception);

  cloud::quill::install_storage_back_ends();
  cloud::quill::install_storage_back_ends();  // a second start changes nothing
  EXPECT_TRUE(std::dynamic_pointer_cast<msft_storage>(storage::get(L"", L"", L"")));
  ::setenv("VDS_STORAGE", "1", 1);
  EXPECT_TRUE(std::dynamic_pointer_cast<vds_storage>(storage::get(L"", L"", L"")));
  ::unsetenv("VDS_STORAGE");

  // A builder already in place stays.
  storage_factory_parts mine;
  bool asked = false;
  mine.msft = [&](auto&, auto&, auto&, auto&) -> std::shared_ptr<storage> {
    asked = true;
    return nullptr;
  };
  set_storage_factory_parts(mine);
  cloud::quill::install_storage_back_ends();
  storage::get(L"", L"", L"");
  EXPECT_TRUE(asked);
  EXPECT_TRUE(get_storage_factory_parts().vds);

  set_storage_factory_parts(old);
  platform::set_machine_root({});
}

}  // namespace
