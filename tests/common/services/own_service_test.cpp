// Finding the program's own service among the installed ones.
#include "common/services/own_service.hpp"

#include <gtest/gtest.h>

#include "platform/scm/service_manager.hpp"

namespace {

TEST(own_service, the_executable_path_must_end_where_the_program_path_ends) {
  const std::wstring program = L"/opt/Velmor/client";
  struct {
    const wchar_t* command_line;
    bool match;
  } cases[] = {
      {L"/opt/Velmor/client", true},
      {L"\"/opt/Velmor/client\"", true},
      {L"\"/OPT/velmor/CLIENT\" --level 3", true},
      {L"/opt/Velmor/client --service", true},
      {L"  /opt/Velmor/client", true},
      {L"/opt/Velmor/client2", false},
      {L"\"/opt/Velmor/client.old\"", false},
      {L"/opt/Velmor/clien", false},
      {L"/other/opt/Velmor/client", false},
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(cloud::quill::runs_program(c.command_line, program), c.match) << c.command_line;
  EXPECT_FALSE(cloud::quill::runs_program(L"anything", L""));
}

TEST(own_service, installed_service_is_found_by_its_program_and_removed_by_name) {
  const std::wstring program = L"/opt/Velmor/client";
  ASSERT_EQ(cloud::quill::install_service(L"Lookalike", L"Lookalike", L"", program + L"2"), 0u);
  EXPECT_FALSE(cloud::quill::find_own_service(program));
  ASSERT_EQ(cloud::quill::install_service(L"Ferrow", L"Ferrow", L"d", program), 0u);
  auto found = cloud::quill::find_own_service(program);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get_name(), L"Ferrow");
  EXPECT_NE(cloud::quill::install_service(L"Ferrow", L"Ferrow", L"d", program), 0u);
  EXPECT_EQ(cloud::quill::uninstall_service(L"Ferrow"), 0u);
  EXPECT_FALSE(cloud::quill::find_own_service(program));
  EXPECT_NE(cloud::quill::uninstall_service(L"Ferrow"), 0u);
  EXPECT_EQ(cloud::quill::uninstall_service(L"Lookalike"), 0u);
}

}  // namespace
