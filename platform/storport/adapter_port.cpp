#include "platform/storport/adapter_port.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>
#include <vector>

#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/socket_io.hpp"
#include "platform/utf.hpp"

namespace platform::storport {
namespace {

constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr std::uint32_t max_length = 64u << 20;

std::wstring lower(std::wstring t) {
  for (auto& c : t) c = static_cast<wchar_t>(std::towlower(c));
  return t;
}

}  // namespace

std::wstring adapter_service_of_interface(const std::wstring& path) {
  if (lower(path).find(L"{2accfe60-c130-11d2-b082-00a0c91efb8b}") == std::wstring::npos) return {};
  for (const auto& n : devices::load_device_tree()) {
    if (!n.present || n.storage_port_interface.empty() || lower(n.storage_port_interface) != lower(path)) continue;
    for (const auto& p : n.properties)
      if (p.id == devices::SPDRP_SERVICE) return p.text;
  }
  return {};
}

int connect_adapter_host(const std::wstring& service, DWORD& error) {
  error = ERROR_FILE_NOT_FOUND;
  if (service.empty() || service.find_first_of(L"/\\.") != std::wstring::npos) return -1;
  std::string socket_path = (machine_root() / "storport" / (wide_to_utf8(service) + ".sock")).string();
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (socket_path.size() >= sizeof address.sun_path) return -1;
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  error = ERROR_SUCCESS;
  return fd;
}

DWORD adapter_control(int connection, DWORD code, const void* in, DWORD in_size, void* out, DWORD out_size,
                      DWORD* returned) {
  if (returned) *returned = 0;
  if (connection < 0) return ERROR_INVALID_HANDLE;
  if ((in_size && !in) || (out_size && !out) || in_size > max_length || out_size > max_length)
    return ERROR_INVALID_PARAMETER;
  std::uint32_t head[3] = {code, in_size, out_size};
  if (!send_all(connection, head, sizeof head) || (in_size && !send_all(connection, in, in_size)))
    return ERROR_DEVICE_NOT_CONNECTED;
  std::int32_t answer[2];
  if (!recv_all(connection, answer, sizeof answer)) return ERROR_DEVICE_NOT_CONNECTED;
  std::uint32_t length = static_cast<std::uint32_t>(answer[1]);
  if (length > out_size) return ERROR_DEVICE_NOT_CONNECTED;  // more than asked for: not the host
  std::vector<char> data(length);
  if (length && !recv_all(connection, data.data(), length)) return ERROR_DEVICE_NOT_CONNECTED;
  if (length) std::memcpy(out, data.data(), length);
  if (returned) *returned = length;
  return answer[0] == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

}  // namespace platform::storport
