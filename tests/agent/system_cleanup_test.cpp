// The journal-disable buffers against Python's struct layout, and the
// client identity reset with and without MachineGuid.
#include <cstdio>

#include "agent/system_cleanup.hpp"
#include "agent_fixture.hpp"
#include "common/conversion/identity.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/protected_data.hpp"

namespace agent_test {
namespace {

std::string python(const std::string& code) {
  std::string out;
  FILE* p = ::popen(("python3 -c '" + code + "'").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(journal_disable, buffers_for_three_volumes_match_the_packed_layout) {
  const char* texts[] = {"3f2504e0-4f89-11d3-9a0c-0305e82c3301", "00112233-4455-6677-8899-aabbccddeeff",
                         "deadbeef-0001-0002-0304-050607080910"};
  std::vector<tessel::guid_> ids;
  for (const char* t : texts) {
    tessel::guid_ g;
    g = std::string(t);
    ids.push_back(g);
  }
  auto b = agent::make_journal_disable_buffers(ids);
  EXPECT_EQ(b.in.size(), 84u);
  EXPECT_EQ(b.out.size(), 168u);
  EXPECT_EQ(b.out, std::string(168, '\0'));
  std::string code = "import struct,uuid,sys; ids=[";
  for (const char* t : texts) code += "\"" + std::string(t) + "\",";
  code += "]; b=struct.pack(\"<I\",len(ids))+b\"\".join(uuid.UUID(i).bytes_le+struct.pack(\"<I\",0) for i in ids)"
          "+bytes(20); sys.stdout.write(b.hex())";
  const std::string expected = python(code);
  ASSERT_FALSE(expected.empty());
  std::string hex;
  char two[3];
  for (unsigned char c : b.in) {
    std::snprintf(two, sizeof two, "%02x", c);
    hex += two;
  }
  EXPECT_EQ(hex, expected);
  EXPECT_EQ(agent::make_journal_disable_buffers({}).in.size(), 24u);
}

class identity_test : public agent_folder_test {
 protected:
  void set(const wchar_t* key_path, const wchar_t* name, const std::wstring& text) {
    tessel::windows::registry key(tessel::windows::registry::create);
    ASSERT_TRUE(key.open(key_path));
    key[name].set_string(text.c_str());
  }
  std::wstring client() {
    tessel::windows::registry key;
    key.open(L"Software\\Orvane");
    return key[L"Client"];
  }
  std::string digital_id() {
    tessel::windows::registry key;
    key.open(L"Software\\Orvane");
    std::wstring description;
    auto plain = tessel::windows::protected_data::unprotect(key[L"DigitalId"].get_binary(), true, description);
    return std::string(plain.begin(), plain.end());
  }
};

TEST_F(identity_test, new_client_decodes_with_the_machine_guid_else_the_computer_name) {
  const std::string identity = "6f1c2d3e-4a5b-4c6d-8e9f-0a1b2c3d4e5f";
  const std::string other = "11111111-2222-4333-8444-555555555555";
  const std::string name = tessel::to_utf8(tessel::windows::get_computer_name());
  {
    tessel::windows::registry crypto;
    if (crypto.open(L"SOFTWARE\\Microsoft\\Cryptography")) crypto.delete_key();
  }
  // Without MachineGuid: the computer name.
  set(L"Software\\Orvane", L"NewClient", tessel::from_utf8(convert::encode_new_client(identity, name)));
  agent::reset_client_identity();
  EXPECT_EQ(client(), tessel::from_utf8(identity));
  EXPECT_EQ(digital_id(), identity);
  EXPECT_FALSE(orvane_has(L"NewClient"));
  // A later run without NewClient leaves the identity alone.
  agent::reset_client_identity();
  EXPECT_EQ(client(), tessel::from_utf8(identity));

  // With MachineGuid: the GUID, never the name.
  const std::wstring machine_guid = L"0f0e0d0c-0b0a-0908-0706-050403020100";
  set(L"SOFTWARE\\Microsoft\\Cryptography", L"MachineGuid", machine_guid);
  set(L"Software\\Orvane", L"NewClient", tessel::from_utf8(convert::encode_new_client(other, name)));
  agent::reset_client_identity();
  // Encoded with the name: it does not decode, the old identity stays.
  EXPECT_EQ(client(), tessel::from_utf8(identity));
  EXPECT_EQ(digital_id(), identity);
  EXPECT_FALSE(orvane_has(L"NewClient"));
  EXPECT_NE(log_text().find("does not decode"), std::string::npos);

  set(L"Software\\Orvane", L"NewClient",
      tessel::from_utf8(convert::encode_new_client(other, tessel::to_utf8(machine_guid))));
  agent::reset_client_identity();
  EXPECT_EQ(client(), tessel::from_utf8(other));
  EXPECT_EQ(digital_id(), other);
  // Identity texts never reach the log.
  EXPECT_EQ(log_text().find(other), std::string::npos);
}

}  // namespace
}  // namespace agent_test
