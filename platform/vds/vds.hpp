// The Virtual Disk Service stand-in: the service's objects as COM
// interfaces (loader, service, software provider, pack, disk, volume, plex,
// asynchronous operation), with the records the storage back-end reads,
// over the disk stand-in (platform/disks). One basic software provider has
// one pack that holds every disk with a partition table; disks without one
// are unallocated. Volumes are the disk table's volumes. Every text and
// array the service hands out is allocated with CoTaskMemAlloc and counted,
// so that tests can see that the caller freed everything.
//
// The service runs on this machine only: loading it for another host fails
// with RPC_S_SERVER_UNAVAILABLE (as for a host that cannot be reached).
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/com/com_base.hpp"

namespace platform::vds {

using LPWSTR = wchar_t*;
using VDS_OBJECT_ID = GUID;

// Service-allocated memory.
void* CoTaskMemAlloc(std::size_t size);
void CoTaskMemFree(void* p);
// Blocks allocated and not yet freed.
std::size_t outstanding_allocations();

constexpr HRESULT VDS_E_VOLUME_TEMPORARILY_DISMOUNTED = static_cast<HRESULT>(0x8004245C);
constexpr HRESULT VDS_E_NOT_SUPPORTED = static_cast<HRESULT>(0x80042400);
constexpr HRESULT RPC_S_SERVER_UNAVAILABLE_HR = static_cast<HRESULT>(0x800706BA);

enum VDS_QUERY_PROVIDER_FLAG : DWORD { VDS_QUERY_SOFTWARE_PROVIDERS = 1, VDS_QUERY_HARDWARE_PROVIDERS = 2 };
enum VDS_DISK_STATUS : DWORD { VDS_DS_UNKNOWN = 0, VDS_DS_ONLINE = 1, VDS_DS_NOT_READY = 2, VDS_DS_NO_MEDIA = 3, VDS_DS_OFFLINE = 4, VDS_DS_FAILED = 5, VDS_DS_MISSING = 6 };
enum VDS_HEALTH : DWORD { VDS_H_UNKNOWN = 0, VDS_H_HEALTHY = 1 };
enum VDS_PARTITION_STYLE : DWORD { VDS_PST_UNKNOWN = 0, VDS_PST_MBR = 1, VDS_PST_GPT = 2 };
enum VDS_DISK_FLAG : ULONG {
  VDS_DF_CLUSTERED = 0x20,
  VDS_DF_READ_ONLY = 0x40,
  VDS_DF_SYSTEM_DISK = 0x80,
  VDS_DF_BOOT_DISK = 0x100,
  VDS_DF_BOOT_FROM_DISK = 0x4000,
  VDS_DF_CURRENT_READ_ONLY = 0x8000,
};
enum VDS_VOLUME_TYPE : DWORD { VDS_VT_UNKNOWN = 0, VDS_VT_SIMPLE = 10, VDS_VT_SPAN = 11, VDS_VT_STRIPE = 12, VDS_VT_MIRROR = 13, VDS_VT_PARITY = 14 };
enum VDS_VOLUME_STATUS : DWORD { VDS_VS_UNKNOWN = 0, VDS_VS_ONLINE = 1, VDS_VS_NO_MEDIA = 3, VDS_VS_OFFLINE = 4, VDS_VS_FAILED = 5 };
enum VDS_VOLUME_FLAG : ULONG {
  VDS_VF_SYSTEM_VOLUME = 0x1,
  VDS_VF_BOOT_VOLUME = 0x2,
  VDS_VF_ACTIVE = 0x4,
  VDS_VF_READONLY = 0x8,
  VDS_VF_HIDDEN = 0x10,
  VDS_VF_NO_DEFAULT_DRIVE_LETTER = 0x20000,
  VDS_VF_SHADOW_COPY = 0x100000,
};
enum VDS_FILE_SYSTEM_TYPE : DWORD {
  VDS_FST_UNKNOWN = 0, VDS_FST_RAW = 1, VDS_FST_FAT = 2, VDS_FST_FAT32 = 3, VDS_FST_NTFS = 4,
  VDS_FST_CDFS = 5, VDS_FST_UDF = 6, VDS_FST_EXFAT = 7, VDS_FST_CSVFS = 8, VDS_FST_REFS = 9,
};
enum VDS_DISK_EXTENT_TYPE : DWORD { VDS_DET_UNKNOWN = 0, VDS_DET_FREE = 1, VDS_DET_DATA = 2, VDS_DET_OEM = 3, VDS_DET_ESP = 4, VDS_DET_MSR = 5 };
enum VDS_PARTITION_FLAG : ULONG { VDS_PTF_SYSTEM = 0x1 };
enum VDS_STORAGE_IDENTIFIER_CODE_SET : DWORD { VDS_StorageIdCodeSetReserved = 0, VDS_StorageIdCodeSetBinary = 1, VDS_StorageIdCodeSetAscii = 2 };
constexpr DWORD FILE_DEVICE_CD_ROM = 2;
constexpr DWORD FILE_DEVICE_DISK = 7;

struct VDS_DISK_PROP {
  VDS_OBJECT_ID id;
  DWORD status;  // VDS_DISK_STATUS
  DWORD ReserveMode;
  DWORD health;  // VDS_HEALTH
  DWORD dwDeviceType;
  DWORD dwMediaType;
  ULONGLONG ullSize;
  ULONG ulBytesPerSector;
  ULONG ulSectorsPerTrack;
  ULONG ulTracksPerCylinder;
  ULONG ulFlags;
  DWORD BusType;
  DWORD PartitionStyle;
  union {
    DWORD dwSignature;
    GUID DiskGuid;
  };
  LPWSTR pwszDiskAddress;
  LPWSTR pwszName;
  LPWSTR pwszFriendlyName;
  LPWSTR pwszAdaptorName;
  LPWSTR pwszDevicePath;
};

struct VDS_DISK_PROP2 {
  VDS_OBJECT_ID id;
  DWORD status;
  DWORD OperationalStatus;
  DWORD ReserveMode;
  DWORD health;
  DWORD dwDeviceType;
  DWORD dwMediaType;
  ULONGLONG ullSize;
  ULONG ulBytesPerSector;
  ULONG ulSectorsPerTrack;
  ULONG ulTracksPerCylinder;
  ULONG ulFlags;
  DWORD BusType;
  DWORD PartitionStyle;
  union {
    DWORD dwSignature;
    GUID DiskGuid;
  };
  LPWSTR pwszDiskAddress;
  LPWSTR pwszName;
  LPWSTR pwszFriendlyName;
  LPWSTR pwszAdaptorName;
  LPWSTR pwszDevicePath;
  LPWSTR pwszLocationPath;
  DWORD OfflineReason;
};

struct VDS_STORAGE_IDENTIFIER {
  DWORD m_CodeSet;
  DWORD m_Type;
  ULONG m_cbIdentifier;
  BYTE* m_rgbIdentifier;
};
struct VDS_STORAGE_DEVICE_ID_DESCRIPTOR {
  ULONG m_version;
  ULONG m_cIdentifiers;
  VDS_STORAGE_IDENTIFIER* m_rgIdentifiers;
};
struct VDS_INTERCONNECT {
  DWORD m_addressType;
  ULONG m_cbPort;
  BYTE* m_pbPort;
  ULONG m_cbAddress;
  BYTE* m_pbAddress;
};
struct VDS_LUN_INFORMATION {
  ULONG m_version;
  BYTE m_DeviceType;
  BYTE m_DeviceTypeModifier;
  BOOL m_bCommandQueueing;
  DWORD m_BusType;
  char* m_szVendorId;
  char* m_szProductId;
  char* m_szProductRevision;
  char* m_szSerialNumber;
  GUID m_diskSignature;
  VDS_STORAGE_DEVICE_ID_DESCRIPTOR m_deviceIdDescriptor;
  ULONG m_cInterconnects;
  VDS_INTERCONNECT* m_rgInterconnects;
};

struct VDS_PARTITION_INFO_MBR {
  BYTE partitionType;
  BYTE bootIndicator;
  BYTE recognizedPartition;
  DWORD hiddenSectors;
};
struct VDS_PARTITION_INFO_GPT {
  GUID partitionType;
  GUID partitionId;
  ULONGLONG attributes;
  WCHAR name[36];
};
struct VDS_PARTITION_PROP {
  DWORD PartitionStyle;
  ULONG ulFlags;
  ULONG ulPartitionNumber;
  ULONGLONG ullOffset;
  ULONGLONG ullSize;
  union {
    VDS_PARTITION_INFO_MBR Mbr;
    VDS_PARTITION_INFO_GPT Gpt;
  };
};

struct VDS_DISK_EXTENT {
  VDS_OBJECT_ID diskId;
  DWORD type;  // VDS_DISK_EXTENT_TYPE
  ULONGLONG ullOffset;
  ULONGLONG ullSize;
  VDS_OBJECT_ID volumeId;
  VDS_OBJECT_ID plexId;
  ULONG memberIdx;
};
struct VDS_DISK_FREE_EXTENT {
  VDS_OBJECT_ID diskId;
  ULONGLONG ullOffset;
  ULONGLONG ullSize;
};

struct VDS_VOLUME_PROP {
  VDS_OBJECT_ID id;
  DWORD type;    // VDS_VOLUME_TYPE
  DWORD status;  // VDS_VOLUME_STATUS
  DWORD health;
  DWORD TransitionState;
  ULONGLONG ullSize;
  ULONG ulFlags;
  DWORD RecommendedFileSystemType;
  LPWSTR pwszName;
};
struct VDS_FILE_SYSTEM_PROP {
  DWORD type;  // VDS_FILE_SYSTEM_TYPE
  VDS_OBJECT_ID volumeId;
  ULONG ulFlags;
  ULONGLONG ullTotalAllocationUnits;
  ULONGLONG ullAvailableAllocationUnits;
  ULONG ulAllocationUnitSize;
  LPWSTR pwszLabel;
};
struct VDS_ASYNC_OUTPUT {
  DWORD type;
};

// Interface ids and the loader's class id.
extern const CLSID CLSID_VdsLoader;
extern const IID IID_IVdsServiceLoader, IID_IVdsService, IID_IEnumVdsObject, IID_IVdsSwProvider, IID_IVdsPack,
    IID_IVdsDisk, IID_IVdsDisk3, IID_IVdsDiskOnline, IID_IVdsAdvancedDisk, IID_IVdsVolume, IID_IVdsVolumeMF,
    IID_IVdsVolumeMF2, IID_IVdsVolumeMF3, IID_IVdsVolumePlex, IID_IVdsAsync;

#define VDS_INTERFACE(name) \
 protected:                 \
  ~name() = default;        \
                            \
 public:

class IEnumVdsObject : public IUnknown {
 public:
  virtual HRESULT Next(ULONG count, IUnknown** objects, ULONG* fetched) = 0;
  VDS_INTERFACE(IEnumVdsObject)
};

class IVdsService : public IUnknown {
 public:
  virtual HRESULT WaitForServiceReady() = 0;
  virtual HRESULT Reenumerate() = 0;
  virtual HRESULT Refresh() = 0;
  virtual HRESULT QueryProviders(DWORD mask, IEnumVdsObject** providers) = 0;
  virtual HRESULT QueryUnallocatedDisks(IEnumVdsObject** disks) = 0;
  VDS_INTERFACE(IVdsService)
};

class IVdsServiceLoader : public IUnknown {
 public:
  virtual HRESULT LoadService(const wchar_t* machine, IVdsService** service) = 0;
  VDS_INTERFACE(IVdsServiceLoader)
};

class IVdsSwProvider : public IUnknown {
 public:
  virtual HRESULT QueryPacks(IEnumVdsObject** packs) = 0;
  VDS_INTERFACE(IVdsSwProvider)
};

class IVdsPack : public IUnknown {
 public:
  virtual HRESULT QueryVolumes(IEnumVdsObject** volumes) = 0;
  virtual HRESULT QueryDisks(IEnumVdsObject** disks) = 0;
  VDS_INTERFACE(IVdsPack)
};

class IVdsDisk : public IUnknown {
 public:
  virtual HRESULT GetProperties(VDS_DISK_PROP* prop) = 0;
  virtual HRESULT GetIdentificationData(VDS_LUN_INFORMATION* lun) = 0;
  virtual HRESULT QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) = 0;
  virtual HRESULT SetFlags(ULONG flags) = 0;
  virtual HRESULT ClearFlags(ULONG flags) = 0;
  VDS_INTERFACE(IVdsDisk)
};

class IVdsDisk3 : public IUnknown {
 public:
  virtual HRESULT GetProperties2(VDS_DISK_PROP2* prop) = 0;
  virtual HRESULT QueryFreeExtents(ULONG alignment, VDS_DISK_FREE_EXTENT** extents, LONG* count) = 0;
  VDS_INTERFACE(IVdsDisk3)
};

class IVdsDiskOnline : public IUnknown {
 public:
  virtual HRESULT Online() = 0;
  virtual HRESULT Offline() = 0;
  VDS_INTERFACE(IVdsDiskOnline)
};

class IVdsAdvancedDisk : public IUnknown {
 public:
  virtual HRESULT QueryPartitions(VDS_PARTITION_PROP** partitions, LONG* count) = 0;
  VDS_INTERFACE(IVdsAdvancedDisk)
};

class IVdsAsync : public IUnknown {
 public:
  virtual HRESULT Cancel() = 0;
  virtual HRESULT Wait(HRESULT* result, VDS_ASYNC_OUTPUT* output) = 0;
  virtual HRESULT QueryStatus(HRESULT* result, ULONG* percent) = 0;
  VDS_INTERFACE(IVdsAsync)
};

class IVdsVolume : public IUnknown {
 public:
  virtual HRESULT GetProperties(VDS_VOLUME_PROP* prop) = 0;
  virtual HRESULT QueryPlexes(IEnumVdsObject** plexes) = 0;
  virtual HRESULT SetFlags(ULONG flags, BOOL revert_on_close) = 0;
  virtual HRESULT ClearFlags(ULONG flags) = 0;
  VDS_INTERFACE(IVdsVolume)
};

class IVdsVolumePlex : public IUnknown {
 public:
  virtual HRESULT QueryExtents(VDS_DISK_EXTENT** extents, LONG* count) = 0;
  VDS_INTERFACE(IVdsVolumePlex)
};

class IVdsVolumeMF : public IUnknown {
 public:
  virtual HRESULT GetFileSystemProperties(VDS_FILE_SYSTEM_PROP* prop) = 0;
  virtual HRESULT Format(DWORD type, const wchar_t* label, DWORD unit_allocation_size, BOOL force, BOOL quick,
                         BOOL enable_compression, IVdsAsync** async) = 0;
  virtual HRESULT QueryAccessPaths(LPWSTR** paths, LONG* count) = 0;
  virtual HRESULT Mount() = 0;
  virtual HRESULT Dismount(BOOL force, BOOL permanent) = 0;
  VDS_INTERFACE(IVdsVolumeMF)
};

class IVdsVolumeMF2 : public IUnknown {
 public:
  virtual HRESULT GetFileSystemTypeName(LPWSTR* name) = 0;
  VDS_INTERFACE(IVdsVolumeMF2)
};

class IVdsVolumeMF3 : public IUnknown {
 public:
  virtual HRESULT QueryVolumeGuidPathnames(LPWSTR** paths, ULONG* count) = 0;
  VDS_INTERFACE(IVdsVolumeMF3)
};

#undef VDS_INTERFACE

// Registers the loader class (CLSID_VdsLoader) for this process; the
// storage back-end calls it before it creates the loader.
void register_vds_loader();

// Tests: the proxy blankets that callers set on the service's objects, in
// the order set.
struct blanket : account_seen {
  DWORD authn_level = 0, imp_level = 0, capabilities = 0;
};
std::vector<blanket> blankets();
void clear_blankets();

// Tests: the next call of the named method ("Format", "Reenumerate",
// "QueryProviders", "Online", ...) answers the HRESULT without acting.
void inject_vds_failure(const std::wstring& method, HRESULT hr);
void clear_vds_failures();

// Tests: what the service reports for a disk beyond its table entry, as a
// service on another machine may: another device type, a binary first
// identifier in place of the serial number's text, another status (such as
// failed or missing) or other flags.
struct disk_report {
  std::optional<DWORD> device_type;
  std::optional<std::vector<BYTE>> binary_identifier;
  std::optional<DWORD> status;
  std::optional<ULONG> flags;
};
void set_disk_report(DWORD disk_number, const disk_report& report);
void clear_disk_reports();

}  // namespace platform::vds
