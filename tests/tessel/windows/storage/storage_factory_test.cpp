// The factory's choice of back-end by setting and Windows version, the
// split of the user text, and get_local's guard; the interface's own
// dynamic-disk test.
#include <gtest/gtest.h>
#include <stdlib.h>

#include "../../common/log_capture.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/process_env.hpp"
#include "storage_fakes.hpp"
#include "test_support.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/local_storage.hpp"
#include "tessel/windows/storage/storage_factory.hpp"

using namespace tessel::windows;
using velmor_test::fake_storage;

namespace {

// A back-end that remembers how it was built.
struct made_storage : fake_storage {
  std::wstring kind, host, domain, user, password;
};

class storage_factory : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::set_machine_root(root_.path());
    ::unsetenv("VDS_STORAGE");
    storage_factory_parts parts;
    parts.vds = [this](auto& h, auto& d, auto& u, auto& p) { return make(L"vds", h, d, u, p); };
    parts.msft = [this](auto& h, auto& d, auto& u, auto& p) { return make(L"msft", h, d, u, p); };
    parts.os_version = [this](auto& h, auto& u, auto&) {
      ++os_queries;
      os_host = h;
      os_user = u;
      return version;
    };
    old_ = set_storage_factory_parts(parts);
  }
  void TearDown() override {
    set_storage_factory_parts(old_);
    ::unsetenv("VDS_STORAGE");
    platform::set_machine_root({});
  }
  std::shared_ptr<storage> make(const wchar_t* kind, const std::wstring& h, const std::wstring& d,
                                const std::wstring& u, const std::wstring& p) {
    auto s = std::make_shared<made_storage>();
    s->kind = kind;
    s->host = h;
    s->domain = d;
    s->user = u;
    s->password = p;
    return s;
  }
  std::wstring kind_of(const std::shared_ptr<storage>& s) {
    auto m = std::dynamic_pointer_cast<made_storage>(s);
    return m ? m->kind : L"?";
  }

  std::pair<int, int> version{10, 0};
  int os_queries = 0;
  std::wstring os_host, os_user;
  storage_factory_parts old_;
  velmor_test::temp_dir root_{"machine"};
};

TEST_F(storage_factory, choice_by_setting_and_version) {
  struct row {
    const char* setting;  // nullptr: unset
    std::pair<int, int> version;
    const wchar_t* kind;
    bool queried;
  } rows[] = {
      {nullptr, {6, 1}, L"vds", true},   {nullptr, {6, 2}, L"msft", true}, {nullptr, {10, 0}, L"msft", true},
      {nullptr, {5, 2}, L"vds", true},   {"1", {10, 0}, L"vds", false},    {"0", {10, 0}, L"msft", true},
      {"-3", {6, 1}, L"vds", true},      {"-3", {10, 0}, L"msft", true},   {"", {6, 3}, L"msft", true},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(testing::Message() << (r.setting ? r.setting : "unset") << " " << r.version.first << "."
                                    << r.version.second);
    if (r.setting)
      ::setenv("VDS_STORAGE", r.setting, 1);
    else
      ::unsetenv("VDS_STORAGE");
    version = r.version;
    os_queries = 0;
    EXPECT_EQ(kind_of(storage::get(L"", L"", L"")), r.kind);
    EXPECT_EQ(os_queries > 0, r.queried);
  }
}

TEST_F(storage_factory, bad_setting_raises_and_get_local_goes_on_without_inner) {
  ::setenv("VDS_STORAGE", "yes", 1);
  EXPECT_THROW(storage::get(L"", L"", L""), std::invalid_argument);
  ::setenv("VDS_STORAGE", "99999999999", 1);
  EXPECT_THROW(storage::get(L"", L"", L""), std::out_of_range);
  velmor_test::log_capture log(10);
  ::setenv("VDS_STORAGE", "yes", 1);
  auto s = storage::get_local();
  ASSERT_TRUE(std::dynamic_pointer_cast<local_storage>(s));
  EXPECT_FALSE(log.contains(L"invalid"));
  EXPECT_FALSE(log.contains(L"VDS_STORAGE"));
}

TEST_F(storage_factory, get_local_logs_a_library_exception_as_a_warning) {
  storage_factory_parts parts;  // no back-ends installed: asking raises
  parts.os_version = [](auto&, auto&, auto&) { return std::pair<int, int>{10, 0}; };
  set_storage_factory_parts(parts);
  velmor_test::log_capture log(2);
  auto s = storage::get_local();
  ASSERT_TRUE(std::dynamic_pointer_cast<local_storage>(s));
  EXPECT_TRUE(log.contains(L"The MSFT back-end is not available."));
}

TEST_F(storage_factory, user_text_is_split_for_remote_hosts_only) {
  auto s = std::dynamic_pointer_cast<made_storage>(storage::get(L"host7", L" CORP \\ admin ", L"pw"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->domain, L"CORP");
  EXPECT_EQ(s->user, L"admin");
  EXPECT_EQ(s->password, L"pw");
  EXPECT_EQ(os_user, L" CORP \\ admin ");  // the query gets the text as given
  s = std::dynamic_pointer_cast<made_storage>(storage::get(L"host7", L"admin", L"pw"));
  EXPECT_EQ(s->domain, L"");
  EXPECT_EQ(s->user, L"admin");
  s = std::dynamic_pointer_cast<made_storage>(storage::get(L"", L"CORP\\admin", L"pw"));
  EXPECT_EQ(s->domain, L"");
  EXPECT_EQ(s->user, L"");
  ::setenv("VDS_STORAGE", "1", 1);
  s = std::dynamic_pointer_cast<made_storage>(storage::get(L"host7", L"CORP\\admin", L"pw"));
  EXPECT_EQ(s->kind, L"vds");
  EXPECT_EQ(s->domain, L"CORP");
}

// The real version query: the machine profile's Windows through WMI.
TEST_F(storage_factory, version_comes_from_the_operating_system_record) {
  storage_factory_parts parts = set_storage_factory_parts({});
  parts.os_version = nullptr;
  set_storage_factory_parts(parts);
  com_init com;
  for (auto [v, kind] : {std::pair<std::array<platform::WORD, 4>, const wchar_t*>{{6, 1, 7601, 0}, L"vds"},
                         {{6, 2, 9200, 0}, L"msft"},
                         {{10, 0, 17763, 0}, L"msft"}}) {
    platform::host_profile p;
    p.kernel32_version = v;
    ASSERT_TRUE(platform::save_host_profile(p));
    EXPECT_EQ(kind_of(storage::get(L"", L"", L"")), kind) << v[0] << "." << v[1];
  }
}

// ---- is_dynamic -----------------------------------------------------------

TEST(storage_disk, dynamic_disk_test) {
  struct row {
    const char* name;
    std::uint16_t style;
    std::vector<std::pair<std::uint16_t, std::wstring>> partitions;  // MBR type, GPT type
    bool dynamic;
  } rows[] = {
      {"MBR with a dynamic partition", 1, {{0x07, L""}, {0x42, L""}}, true},
      {"MBR with NTFS and extended", 1, {{0x07, L""}, {0x05, L""}}, false},
      {"GPT LDM data in upper case with braces", 2, {{0, L"{AF9B60A0-1431-4F62-BC68-3311714A69AD}"}}, true},
      {"GPT LDM metadata", 2, {{0, L"5808c8aa-7e8f-42e0-85d2-e1e90434cfb3"}}, true},
      {"GPT basic data", 2, {{0, L"ebd0a0a2-b9e5-4433-87c0-68b6b72699c7"}, {0, L"not a guid"}}, false},
      {"raw with a type 0x42 partition", 0, {{0x42, L"af9b60a0-1431-4f62-bc68-3311714a69ad"}}, false},
      {"GPT with an MBR type 0x42", 2, {{0x42, L""}}, false},
  };
  for (auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto d = std::make_shared<velmor_test::fake_disk>();
    d->style = r.style;
    for (auto& [mbr, gpt] : r.partitions) {
      auto p = std::make_shared<velmor_test::fake_partition>();
      p->mbr = mbr;
      p->gpt = gpt;
      d->parts.push_back(p);
    }
    EXPECT_EQ(d->is_dynamic(), r.dynamic);
  }
}

TEST(storage_volume, id_from_path) {
  EXPECT_EQ(volume_id_from_path(L"\\\\?\\Volume{0b1e5a8c-1111-2222-3333-444455556666}\\"),
            L"0b1e5a8c-1111-2222-3333-444455556666");
  EXPECT_EQ(volume_id_from_path(L"\\\\?\\Volume0b1e5a8c\\"), L"");
  EXPECT_EQ(volume_id_from_path(L"}{"), L"");
}

}  // namespace
