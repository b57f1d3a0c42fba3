// Real traffic shaping for the Traffic Control stand-in: the kernel's
// traffic control, driven through the tc program (iproute2).
//
// On each device that carries a throttling, one HTB root qdisc with the
// handle 7e1: is shared by every process of the network namespace; traffic
// that no filter takes leaves through it unshaped. A flow is an HTB class
// 7e1:<minor> whose rate and ceiling are the flow's token rate (bytes per
// second) and whose bursts are its token bucket; a filter is a u32 filter
// of its own priority that sends IPv4 packets to a destination address
// and port (each matched under its mask) into that class.
//
// Each process holds a slot, 1 to 255, while it shapes: the high byte of
// the minor of each class it adds and of the priority of each filter. A
// slot is held by binding the abstract socket name
// "velmor-traffic-control-slot-<n>", which is per network namespace and
// goes with the process however it ends (kill -9 too); taking a slot sweeps
// the objects of every slot that no process holds, so what a killed process
// left stops shaping at the next start of any shaping process. Changes are
// made under a namespace-wide lock (the abstract name
// "velmor-traffic-control-lock"). A root qdisc of someone else's (a handle
// other than 7e1: or the kernel's default 0:) is never replaced.
//
// Every tc command run is recorded as a line of
// "<machine root>/traffic_control/shaping.log", with its outcome.
#pragma once
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/types.hpp"

namespace platform::tc {

class kernel_shaping {
 public:
  // The tc program: the one named (when not empty), else "tc" on PATH,
  // /usr/sbin or /sbin. Empty when none is found.
  static std::filesystem::path find_program(const std::string& named);
  // Appends a line to the record of shaping acts.
  static void record(const std::string& line);

  // Takes a free slot and sweeps what processes gone left on the devices.
  // held() tells whether a slot was taken; why_not() says why not.
  kernel_shaping(std::filesystem::path program, std::vector<std::string> devices);
  ~kernel_shaping();
  kernel_shaping(const kernel_shaping&) = delete;
  kernel_shaping& operator=(const kernel_shaping&) = delete;

  bool held() const { return slot_ != 0; }
  const std::string& why_not() const { return why_not_; }
  unsigned slot() const { return slot_; }

  // A class of the rate (bytes per second) with bursts of `burst` bytes,
  // minor = slot * 256 + number (number 1 to 255). Win32 errors:
  // ERROR_ACCESS_DENIED when the device's root qdisc is someone else's,
  // ERROR_GEN_FAILURE when tc fails (or cannot be run, or takes more than
  // five seconds), ERROR_BUSY when the lock is not had.
  ULONG add_class(const std::string& device, unsigned number, std::uint64_t rate, std::uint64_t burst);
  // Deletes the class (its filters gone first) and, when it was the last
  // class of the device, the root qdisc.
  ULONG delete_class(const std::string& device, unsigned number);
  // A filter of priority slot * 256 + filter_number into the class of
  // class_number: destination address and port (host order) under masks.
  ULONG add_filter(const std::string& device, unsigned filter_number, unsigned class_number, std::uint32_t address,
                   std::uint32_t address_mask, std::uint16_t port, std::uint16_t port_mask);
  ULONG delete_filter(const std::string& device, unsigned filter_number);

 private:
  std::uint16_t own(unsigned number) const { return static_cast<std::uint16_t>(slot_ << 8 | (number & 0xFF)); }
  void sweep();

  std::filesystem::path program_;
  std::vector<std::string> devices_;
  unsigned slot_ = 0;
  int slot_fd_ = -1;
  std::string why_not_;
};

}  // namespace platform::tc
