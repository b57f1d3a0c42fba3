// Performance counters (the Performance Data Helper interface): a query
// collects samples of counters named by English paths of the form
// "\Object(Instance)\Counter"; formatted values come from the last two
// collections. The figures come from the host's /proc (see proc_root), the
// disk table and the drive letters:
//   Memory\Available Bytes                 MemAvailable of meminfo
//   Processor(N or _Total)\% Processor Time  stat
//   LogicalDisk(X:)\% Free Space            free space of the drive
//   PhysicalDisk(N ...)\Disk Read Bytes/sec, Disk Write Bytes/sec
//                                          diskstats of the block device of
//                                          disk N (or the one holding its image)
//   Network Interface(D)\Bytes Sent/sec, Bytes Received/sec
//                                          net/dev of the adapter whose
//                                          description is D ("(" as "[", ")"
//                                          as "]", "#" as "_")
#pragma once
#include <cstdint>
#include <string>

#include "platform/types.hpp"

namespace platform::pdh {

using PDH_STATUS = DWORD;
struct query;
struct counter;
using PDH_HQUERY = query*;
using PDH_HCOUNTER = counter*;

enum : PDH_STATUS {
  PDH_CSTATUS_NO_INSTANCE = 0x800007D1,
  PDH_MORE_DATA = 0x800007D2,
  PDH_NO_DATA = 0x800007D5,
  PDH_CSTATUS_NO_OBJECT = 0xC0000BB8,
  PDH_CSTATUS_NO_COUNTER = 0xC0000BB9,
  PDH_INVALID_HANDLE = 0xC0000BBC,
  PDH_INVALID_ARGUMENT = 0xC0000BBD,
  PDH_CSTATUS_BAD_COUNTERNAME = 0xC0000BC0,
  PDH_INSUFFICIENT_BUFFER = 0xC0000BC2,
  PDH_INVALID_DATA = 0xC0000BC6,
};
constexpr DWORD PDH_FMT_DOUBLE = 0x00000200;

struct PDH_COUNTER_PATH_ELEMENTS_W {
  const wchar_t* szMachineName = nullptr;
  const wchar_t* szObjectName = nullptr;
  const wchar_t* szInstanceName = nullptr;
  const wchar_t* szParentInstance = nullptr;
  DWORD dwInstanceIndex = 0xFFFFFFFF;
  const wchar_t* szCounterName = nullptr;
};

PDH_STATUS PdhOpenQueryW(PDH_HQUERY* query);
PDH_STATUS PdhCloseQuery(PDH_HQUERY query);
// "\\Machine\Object(Parent/Instance#Index)\Counter", the parts that are set.
// size: in, the buffer's characters; out, the characters needed (with the
// terminator). PDH_MORE_DATA when the buffer is too small.
PDH_STATUS PdhMakeCounterPathW(const PDH_COUNTER_PATH_ELEMENTS_W* elements, wchar_t* buffer, DWORD* size);
// Splits "\Object(Instance)\Counter" (or "\Object\Counter"); false for
// anything else.
bool parse_counter_path(const std::wstring& path, std::wstring& object, std::wstring& instance,
                        std::wstring& counter);
PDH_STATUS PdhAddEnglishCounterW(PDH_HQUERY query, const wchar_t* path, PDH_HCOUNTER* counter);
PDH_STATUS PdhRemoveCounter(PDH_HCOUNTER counter);
PDH_STATUS PdhCollectQueryData(PDH_HQUERY query);
// Only PDH_FMT_DOUBLE. PDH_INVALID_DATA until a rate or a percentage of
// time has two collections.
PDH_STATUS PdhGetFormattedCounterValue(PDH_HCOUNTER counter, DWORD format, double* value);

}  // namespace platform::pdh
