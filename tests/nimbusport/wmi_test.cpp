// The WMI provider: data blocks, methods, refused sets and the events.
#include "adapter_fixture.hpp"

using namespace nimbusport_test;
using namespace nimbusport;

namespace {

class wmi_provider : public adapter_fixture {
 protected:
  struct answer {
    ks::NTSTATUS status;
    std::uint32_t length;
    bytes data;
  };
  answer wmi(std::uint8_t minor, std::uint32_t index, std::uint32_t buffer, std::uint32_t method = 0,
             bytes input = {}, bool for_adapter = true) {
    sp::wmi_data_path path;
    path.guid_index = index;
    path.method_id = method;
    path.input_size = std::uint32_t(input.size());
    bytes data(std::max<std::size_t>(buffer, input.size()), 0xEE);
    std::copy(input.begin(), input.end(), data.begin());
    sp::SRB srb;
    srb.function = sp::SRB_FUNCTION_WMI;
    srb.wmi_sub_function = minor;
    srb.wmi_flags = for_adapter ? sp::SRB_WMI_FLAGS_ADAPTER_REQUEST : 0;
    srb.data_path = &path;
    srb.data_buffer = data.data();
    srb.data_transfer_length = buffer;
    adapter_->start_io(&srb);
    EXPECT_EQ(srb.srb_status, for_adapter ? sp::SRB_STATUS_SUCCESS : sp::SRB_STATUS_NO_DEVICE);
    return {path.status, srb.data_transfer_length, data};
  }
};

TEST_F(wmi_provider, blocks_answer_their_placeholders_and_sizes) {
  // 95 other requests and 5 WMI ones, the query among them.
  for (int i = 0; i < 95; ++i) scsi(0, 0, cdb({0, 0, 0, 0, 0, 0}), 0);
  for (int i = 0; i < 4; ++i) wmi(sp::IRP_MN_QUERY_SINGLE_INSTANCE, 2, 0);
  answer counts = wmi(sp::IRP_MN_QUERY_SINGLE_INSTANCE, 0, 16);
  ASSERT_EQ(counts.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(counts.length, 16u);
  EXPECT_EQ(get32(counts.data, 0), 22u);
  EXPECT_EQ(get32(counts.data, 4), 23u);
  EXPECT_EQ(get32(counts.data, 8), 100u);
  EXPECT_EQ(get32(counts.data, 12), 5u);

  struct {
    std::uint32_t index, buffer;
    ks::NTSTATUS status;
    std::uint32_t length;
  } table[] = {
      {0, 15, ks::STATUS_BUFFER_TOO_SMALL, 16}, {1, 3, ks::STATUS_BUFFER_TOO_SMALL, 4},
      {1, 64, ks::STATUS_INVALID_DEVICE_REQUEST, 0}, {2, 0, ks::STATUS_SUCCESS, 0},
      {3, 4, ks::STATUS_SUCCESS, 4},  {4, 64, ks::STATUS_UNSUCCESSFUL, 0},
      {6, 136, ks::STATUS_SUCCESS, 136}, {7, 136, ks::STATUS_SUCCESS, 136},
      {8, 4919, ks::STATUS_BUFFER_TOO_SMALL, 4920}, {8, 4920, ks::STATUS_SUCCESS, 4920},
      {12, 120, ks::STATUS_SUCCESS, 120}, {13, 64, ks::STATUS_WMI_GUID_NOT_FOUND, 0},
  };
  for (auto& c : table) {
    answer a = wmi(sp::IRP_MN_QUERY_SINGLE_INSTANCE, c.index, c.buffer);
    EXPECT_EQ(a.status, c.status) << c.index;
    EXPECT_EQ(a.length, c.length) << c.index;
  }
  answer fc = wmi(sp::IRP_MN_QUERY_SINGLE_INSTANCE, 6, 136);
  EXPECT_EQ(get64(fc.data, 16), 10u);
  EXPECT_EQ(get64(fc.data, 128), 24u);
  answer attrs = wmi(sp::IRP_MN_QUERY_SINGLE_INSTANCE, 8, 4920);
  EXPECT_EQ(get32(attrs.data, 20), 0x56781234u);
  EXPECT_EQ(get16(attrs.data, 28), 128);
  EXPECT_EQ(attrs.data[30], 'V');

  // Sets are refused; requests for a unit are not the adapter's.
  EXPECT_EQ(wmi(sp::IRP_MN_CHANGE_SINGLE_INSTANCE, 0, 16).status, ks::STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(wmi(sp::IRP_MN_QUERY_SINGLE_INSTANCE, 0, 16, 0, {}, false).length, 0u);
}

TEST_F(wmi_provider, methods) {
  for (auto name : {u"a", u"b", u"c"}) ASSERT_EQ(create_served(name).status, ks::STATUS_SUCCESS);
  answer luns = wmi(sp::IRP_MN_EXECUTE_METHOD, 9, 16 + 3 * 816, 1);
  ASSERT_EQ(luns.status, ks::STATUS_SUCCESS);
  EXPECT_EQ(luns.length, 16u + 3 * 816);
  EXPECT_EQ(get32(luns.data, 4), 3u);
  EXPECT_EQ(get32(luns.data, 16 + 816 * 2), 2u);
  answer short_luns = wmi(sp::IRP_MN_EXECUTE_METHOD, 9, 16 + 2 * 816, 1);
  EXPECT_EQ(short_luns.status, ks::STATUS_BUFFER_TOO_SMALL);
  EXPECT_EQ(short_luns.length, 16u + 3 * 816);

  bytes two(8);
  put32(two, 0, 40);
  put32(two, 4, 1);
  EXPECT_EQ(get32(wmi(sp::IRP_MN_EXECUTE_METHOD, 3, 4, 1, bytes(two.begin(), two.begin() + 4)).data, 0), 41u);
  EXPECT_EQ(get32(wmi(sp::IRP_MN_EXECUTE_METHOD, 3, 8, 2, two).data, 0), 42u);
  answer each = wmi(sp::IRP_MN_EXECUTE_METHOD, 3, 8, 3, two);
  EXPECT_EQ(get32(each.data, 0), 41u);
  EXPECT_EQ(get32(each.data, 4), 2u);
  EXPECT_EQ(wmi(sp::IRP_MN_EXECUTE_METHOD, 3, 8, 2, bytes(4)).status, ks::STATUS_INVALID_PARAMETER);
  EXPECT_EQ(wmi(sp::IRP_MN_EXECUTE_METHOD, 3, 8, 9, two).status, ks::STATUS_INVALID_DEVICE_REQUEST);
  EXPECT_EQ(wmi(sp::IRP_MN_EXECUTE_METHOD, 12, 8, 1, two).status, ks::STATUS_INVALID_DEVICE_REQUEST);

  answer inquiry = wmi(sp::IRP_MN_EXECUTE_METHOD, 11, 117, 15);
  EXPECT_EQ(inquiry.length, 117u);
  EXPECT_EQ(std::string(inquiry.data.begin() + 21, inquiry.data.begin() + 49), "Orvane  Virtual disk    1688");
  bytes request(12, 0);
  put32(request, 8, 100);  // announces 100 bytes it does not send
  EXPECT_EQ(wmi(sp::IRP_MN_EXECUTE_METHOD, 11, 4108, 4, request).status, ks::STATUS_INVALID_PARAMETER);
  request.resize(112);
  EXPECT_EQ(wmi(sp::IRP_MN_EXECUTE_METHOD, 11, 4108, 4, request).length, 4108u);
  answer ff = wmi(sp::IRP_MN_EXECUTE_METHOD, 11, 84, 5, bytes(12));
  EXPECT_EQ(ff.length, 84u);
  EXPECT_EQ(bytes(ff.data.begin() + 8, ff.data.begin() + 84), bytes(76, 0xFF));
  EXPECT_EQ(wmi(sp::IRP_MN_EXECUTE_METHOD, 11, 29, 16, bytes(40)).length, 29u);
  EXPECT_EQ(wmi(sp::IRP_MN_EXECUTE_METHOD, 11, 0, 3).status, ks::STATUS_SUCCESS);
}

TEST_F(wmi_provider, the_three_events_go_once_at_the_first_report_luns) {
  ASSERT_EQ(create_served(u"a").status, ks::STATUS_SUCCESS);
  rescan();
  EXPECT_TRUE(adapter_->wmi_events().empty());
  for (int i = 0; i < 3; ++i) scsi(0, 0, cdb({0xA0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0}), 16);
  auto events = adapter_->wmi_events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].guid, "{E9E47403-D1D7-43F8-8EE3-53CDBFFF5646}");
  EXPECT_EQ(events[0].data, (bytes{1, 1, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(events[1].guid, "{C66015EE-014B-498A-9451-99FEAD0AB451}");
  ASSERT_EQ(events[1].data.size(), 32u);
  EXPECT_EQ(events[1].data[31], 0xFF);
  EXPECT_EQ(events[2].guid, "");
  EXPECT_EQ(events[2].flags, 0x40008u);
  ASSERT_EQ(events[2].data.size(), 48u);
  EXPECT_EQ(get32(events[2].data, 12), 66u);
  EXPECT_EQ(get32(events[2].data, 16), 64u);
  EXPECT_EQ(get32(events[2].data, 20), 65u);
  for (auto& e : events) {
    EXPECT_EQ(e.instance_name, L"vHBA");
    EXPECT_EQ(e.path_id, 0xFF);
  }
}

}  // namespace
