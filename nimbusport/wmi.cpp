// The WMI provider: placeholder data blocks, methods and events of the
// adapter.
#include <cstring>
#include <string>

#include "nimbusport/miniport.hpp"

namespace nimbusport {

using namespace platform::kernel;
using namespace platform::storport;

namespace {

const wmi_guid_registration g_guids[13] = {
    {"{33168F61-67A8-408E-B262-1240AAC03447}", 1, 0x20},
    {"{33168F62-67A8-408E-B262-1240AAC03447}", 1, 0x20},
    {"{33168F63-67A8-408E-B262-1240AAC03447}", 1, 0x20},
    {"{33168F64-67A8-408E-B262-1240AAC03447}", 1, 0},
    {"{E9E47403-D1D7-43F8-8EE3-53CDBFFF5646}", 1, 0},
    {"{C66015EE-014B-498A-9451-99FEAD0AB451}", 1, 0},
    {"{27EFABA4-362A-4F20-920B-ED66E280FCF5}", 1, 0},
    {"{61B397FD-F5AE-4950-9758-0EE598E3C6E6}", 1, 0},
    {"{F8F3EA26-AB2C-4593-8B84-C56428E6BEDB}", 1, 0},
    {"{7A1FC391-5B23-4C19-B0EB-B1AEF59050C3}", 1, 0},
    {"{E693553E-EDF6-4D57-BF08-EFCAAE1A2E1C}", 1, 0},
    {"{DF87D4ED-4612-4D12-85FB-83574EC34B7C}", 1, 0},
    {"{3CE7904F-459F-480D-9A3C-013EDE3BDDE8}", 1, 0},
};
// The adapter's identity in the placeholder blocks.
constexpr std::uint64_t adapter_identity = 1;
constexpr NTSTATUS invalid_request = STATUS_INVALID_DEVICE_REQUEST;
constexpr NTSTATUS bad_function = STATUS_INVALID_PARAMETER;

void put32(std::uint8_t* b, std::size_t off, std::uint32_t v) { std::memcpy(b + off, &v, 4); }
void put64(std::uint8_t* b, std::size_t off, std::uint64_t v) { std::memcpy(b + off, &v, 8); }
std::uint32_t get32(const std::uint8_t* b, std::size_t off) {
  std::uint32_t v;
  std::memcpy(&v, b + off, 4);
  return v;
}
void put_text(std::uint8_t* b, std::size_t off, const char* text) { std::memcpy(b + off, text, std::strlen(text)); }
// A counted wide string with its maximum size as its length.
std::size_t put_counted(std::uint8_t* b, std::size_t off, const char* text, std::uint16_t max_bytes) {
  std::memcpy(b + off, &max_bytes, 2);
  for (std::size_t i = 0; text[i] && 2 * i + 1 < max_bytes; ++i) b[off + 2 + 2 * i] = std::uint8_t(text[i]);
  return off + 2 + max_bytes;
}

std::uint32_t block_size(std::uint32_t index) {
  switch (index) {
    case 0: return 16;
    case 2: return 0;
    case 3: case 9: case 10: case 11: return 4;
    case 6: case 7: return 136;
    case 8: return 4920;
    case 12: return 120;
    default: return 0;
  }
}

void fill_block(nimbusport_adapter* a, std::uint32_t index, std::uint32_t instance, std::uint8_t* b) {
  std::memset(b, 0, block_size(index));
  switch (index) {
    case 0:
      put32(b, 0, 22);
      put32(b, 4, 23);
      put32(b, 8, a->srb_count.load());
      put32(b, 12, a->wmi_srb_count.load());
      break;
    case 6:
      put64(b, 0, adapter_identity << 32 | instance);
      for (int i = 0; i < 15; ++i) put64(b, 16 + 8 * i, 10 + i);
      break;
    case 7:
      put_text(b, 0, "VM123456");
      put_text(b, 8, "VM234567");
      put32(b, 16, instance + 256);
      put32(b, 20, instance);
      put_text(b, 24, "VM345678");
      put_text(b, 32, "VM456789");
      put_text(b, 40, "VM456789");
      put_text(b, 48, "VM56789A");
      for (int i = 0; i < 20; ++i) put32(b, 56 + 4 * i, instance + i);
      break;
    case 8: {
      put64(b, 0, adapter_identity);
      put32(b, 8, 0);
      put_text(b, 12, "12345678");
      put32(b, 20, 0x56781234);
      put32(b, 24, 1);
      std::size_t at = 28;
      at = put_counted(b, at, "Virtual Miniport Manufacturer", 128);
      at = put_counted(b, at, "VirtMiniport SerialNumber", 128);
      for (const char* t : {"VirtMiniport Model", "VirtMiniport ModelDescription", "VirtMiniport NodeSymbolicName",
                            "VirtMiniport HardwareVersion", "VirtMiniport DriverVersion",
                            "VirtMiniport OptionROMVersion", "VirtMiniport FirmwareVersion",
                            "VirtMiniport DriverName", "VirtMiniport MfrDomain"})
        at = put_counted(b, at, t, 512);
      break;
    }
    case 12:
      for (int i = 0; i < 15; ++i) put64(b, 8 * i, std::uint64_t(i));
      break;
    default:
      break;
  }
}

std::uint8_t wmi_query_reg_info(void*, wmi_request_context*, const wchar_t** mof) {
  *mof = L"MofResource";
  return SRB_STATUS_SUCCESS;
}

bool wmi_query_data_block(void* ext, wmi_request_context* rc, std::uint32_t index, std::uint32_t instance,
                          std::uint32_t, std::uint32_t* lengths, std::uint32_t available, std::uint8_t* buffer) {
  auto* a = static_cast<nimbusport_adapter*>(ext);
  if (index == 1) {
    if (available < 4)
      ScsiPortWmiPostProcess(rc, STATUS_BUFFER_TOO_SMALL, 4);
    else
      ScsiPortWmiPostProcess(rc, invalid_request, 0);
    return false;
  }
  if (index == 4 || index == 5 || index >= 13) {
    ScsiPortWmiPostProcess(rc, STATUS_UNSUCCESSFUL, 0);
    return false;
  }
  std::uint32_t size = block_size(index);
  if (available < size) {
    ScsiPortWmiPostProcess(rc, STATUS_BUFFER_TOO_SMALL, size);
    return false;
  }
  if (size) fill_block(a, index, instance, buffer);
  if (lengths) *lengths = size;
  ScsiPortWmiPostProcess(rc, STATUS_SUCCESS, size);
  return false;
}

bool wmi_set_data_block(void*, wmi_request_context* rc, std::uint32_t, std::uint32_t, std::uint32_t, std::uint8_t*) {
  ScsiPortWmiPostProcess(rc, invalid_request, 0);
  return false;
}

bool wmi_execute_method(void* ext, wmi_request_context* rc, std::uint32_t index, std::uint32_t,
                        std::uint32_t method, std::uint32_t in_size, std::uint32_t out_size, std::uint8_t* b) {
  auto* a = static_cast<nimbusport_adapter*>(ext);
  auto answer = [&](std::uint32_t size) {
    if (out_size < size) {
      ScsiPortWmiPostProcess(rc, STATUS_BUFFER_TOO_SMALL, size);
      return false;
    }
    return true;
  };
  auto done = [&](std::uint32_t size) {
    ScsiPortWmiPostProcess(rc, STATUS_SUCCESS, size);
    return false;
  };
  auto refuse = [&](NTSTATUS s) {
    ScsiPortWmiPostProcess(rc, s, 0);
    return false;
  };
  if (index == 3) {
    if (method == 1) {
      if (in_size < 4) return refuse(bad_function);
      if (!answer(4)) return false;
      put32(b, 0, get32(b, 0) + 1);
      return done(4);
    }
    if (method == 2 || method == 3) {
      if (in_size < 8) return refuse(bad_function);
      std::uint32_t x = get32(b, 0), y = get32(b, 4);
      if (method == 2) {
        if (!answer(4)) return false;
        put32(b, 0, x + y + 1);
        return done(4);
      }
      if (!answer(8)) return false;
      put32(b, 0, x + 1);
      put32(b, 4, y + 1);
      return done(8);
    }
    return refuse(invalid_request);
  }
  if (index == 9 && method == 1) {
    std::uint32_t n = std::uint32_t(a->lun_count.load());
    std::uint64_t size = 16 + 816ull * n;
    if (!answer(std::uint32_t(size))) return false;
    std::memset(b, 0, size);
    put32(b, 0, 0);
    put32(b, 4, n);
    put32(b, 8, n);
    for (std::uint32_t i = 0; i < n; ++i) {
      std::uint8_t* e = b + 16 + 816 * i;
      put32(e, 0, i);
      put_text(e, 4, "23456789");
      put_text(e, 12, "3456789A");
      put32(e, 20, i);
      const char* luid = "VirtMini Dummy LUID";
      for (std::size_t k = 0; luid[k]; ++k) e[24 + 2 * k] = std::uint8_t(luid[k]);
      put32(e, 812, i);
    }
    return done(std::uint32_t(size));
  }
  if (index == 11) {
    switch (method) {
      case 3:
        return done(0);
      case 4: {
        if (in_size < 12 || in_size < 12 + std::uint64_t(get32(b, 8))) return refuse(bad_function);
        if (!answer(4108)) return false;
        std::memset(b, 0, 4108);
        put32(b, 8, 4096);
        put_text(b, 12, "VMSymName");
        return done(4108);
      }
      case 5:
        if (in_size < 12) return refuse(bad_function);
        if (!answer(84)) return false;
        std::memset(b, 0, 84);
        put32(b, 4, 76);
        std::memset(b + 8, 0xFF, 76);
        return done(84);
      case 15: {
        if (!answer(117)) return false;
        std::memset(b, 0, 117);
        put32(b, 0, 0);
        put32(b, 4, 104);
        std::uint8_t* inq = b + 13;
        inq[7] = 0x02;
        std::memcpy(inq + 8, "Orvane  ", 8);
        std::memcpy(inq + 16, "Virtual disk    ", 16);
        std::memcpy(inq + 32, "1688", 4);
        return done(117);
      }
      case 16: {
        if (in_size < 40) return refuse(bad_function);
        if (!answer(29)) return false;
        std::memset(b, 0, 29);
        put32(b, 4, 8);
        b[25] = 0;
        b[26] = 0;
        b[27] = 0x02;  // 512, big-endian, after the 4-byte last block at 21
        b[28] = 0x00;
        return done(29);
      }
      default:
        return refuse(invalid_request);
    }
  }
  return refuse(invalid_request);
}

}  // namespace

void init_wmi_context(nimbusport_adapter* a) {
  a->wmi_context = wmi_lib_context{13,      g_guids, wmi_query_reg_info, wmi_query_data_block, wmi_set_data_block,
                                   nullptr, wmi_execute_method, nullptr};
}

std::uint8_t handle_wmi_srb(nimbusport_adapter* a, SRB* srb) {
  static_assert(sizeof(wmi_request_context) <= 32, "the WMI request context lives in the SRB extension");
  if (!(srb->wmi_flags & SRB_WMI_FLAGS_ADAPTER_REQUEST)) {
    srb->data_transfer_length = 0;
    return SRB_STATUS_NO_DEVICE;
  }
  auto* rc = static_cast<wmi_request_context*>(srb->srb_extension);
  bool done = ScsiPortWmiDispatchFunction(&a->wmi_context, srb->wmi_sub_function, a, rc, srb->data_path,
                                          srb->data_transfer_length, srb->data_buffer);
  if (done) {
    srb->data_transfer_length = ScsiPortWmiGetReturnSize(rc);
    if (srb->data_path) srb->data_path->status = ScsiPortWmiGetReturnStatus(rc);
  }
  return SRB_STATUS_SUCCESS;
}

void send_adapter_events(nimbusport_adapter* a) {
  auto send = [&](const char* guid, std::uint32_t flags, std::uint32_t size, auto fill) {
    auto* buffer = static_cast<std::uint8_t*>(pool_allocate(size, pool_tag));
    if (!buffer) return;  // not sent
    fill(buffer);
    StorPortNotifyWmiEvent(a, 0xFF, guid, flags, L"vHBA", buffer, size);
    pool_free(buffer);
  };
  send(g_guids[4].guid, 0, 12, [](std::uint8_t* b) {
    put32(b, 0, 0x101);
    for (int i = 0; i < 8; ++i) b[4 + i] = std::uint8_t(1 + i);
  });
  send(g_guids[5].guid, 0, 32, [](std::uint8_t* b) {
    put32(b, 0, 0x501);
    for (int i = 0; i < 8; ++i) b[4 + i] = std::uint8_t(1 + i);
    put32(b, 12, 16);
    for (int i = 0; i < 8; ++i) b[16 + i] = std::uint8_t(0x0A + i);
    for (int i = 0; i < 7; ++i) b[24 + i] = std::uint8_t(0x14 + i);
    b[31] = 0xFF;
  });
  send(nullptr, 0x40008, 48, [](std::uint8_t* b) {
    put32(b, 12, 66);
    put32(b, 16, 64);
    put32(b, 20, 65);
  });
}

}  // namespace nimbusport
