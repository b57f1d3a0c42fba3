#include "platform/storport/adapter_port.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <cwctype>

#include "platform/errors.hpp"
#include "platform/process_env.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/socket_io.hpp"
#include "platform/utf.hpp"

namespace platform::storport {
namespace {

constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr std::uint32_t max_length = 64u << 20;
constexpr DWORD IOCTL_MINIPORT_PROCESS_SERVICE_IRP = 0x0004D038;
constexpr std::uint32_t CTL_CREATE_SERVED_LUN = 0xFCDAF008;

// The event a served-unit request names (its handle at offset 88) goes to
// the host as the descriptor itself, as the kernel would reference the
// caller's handle; -1 for every other request.
int passed_event(DWORD code, const void* in, DWORD in_size) {
  if (code != IOCTL_MINIPORT_PROCESS_SERVICE_IRP || in_size < 96) return -1;
  std::uint32_t request = 0;
  std::uint64_t handle = 0;
  std::memcpy(&request, in, 4);
  std::memcpy(&handle, static_cast<const char*>(in) + 88, 8);
  if (request != CTL_CREATE_SERVED_LUN || handle > 0x7FFFFFFF) return -1;
  return static_cast<int>(handle);
}

bool send_head(int connection, const void* head, std::size_t size, int fd) {
  if (fd < 0) return send_all(connection, head, size);
  iovec iov{const_cast<void*>(head), size};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  std::memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t n = ::sendmsg(connection, &msg, MSG_NOSIGNAL);
  if (n < 0) return false;
  return std::size_t(n) == size || send_all(connection, static_cast<const char*>(head) + n, size - std::size_t(n));
}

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
  if (!send_head(connection, head, sizeof head, passed_event(code, in, in_size)) || (in_size && !send_all(connection, in, in_size)))
    return ERROR_DEVICE_NOT_CONNECTED;
  std::int32_t answer[2];
  if (!recv_all(connection, answer, sizeof answer)) return ERROR_DEVICE_NOT_CONNECTED;
  std::uint32_t length = static_cast<std::uint32_t>(answer[1]);
  if (length > out_size) return ERROR_DEVICE_NOT_CONNECTED;  // more than asked for: not the host
  if (length && !recv_all(connection, out, length)) return ERROR_DEVICE_NOT_CONNECTED;
  if (returned) *returned = length;
  return answer[0] == 0 ? ERROR_SUCCESS : ERROR_GEN_FAILURE;
}

}  // namespace platform::storport
