// The converter of one recovered machine: after a recovery has written the
// machine's disks and presented them with disk numbers, `locate` finds the
// system and decides how to convert it, `convert` does it. The factory picks
// the Windows or the Linux converter from the job's operating-system type;
// a cloud disk gets the plain converter, whose two steps do nothing.
//
// A converter borrows the job (messages, interruption, the facts it
// reports), the job's create detail and the recovery's disk numbers for its
// whole life; it owns no disk and nothing of it is stored.
//
// Construction gathers the facts of the machine that converts: its maker,
// model and firmware version (lower case, from WMI), whether it runs
// Windows PE, whether it is a Hyper-V host, and how long a conversion
// inside an emulator may take (ConvertTimeout, REG_DWORD minutes under
// Software\Orvane, only ever raising the default of 30).
#pragma once
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/conversion/conversion_context.hpp"
#include "quill_types.h"

namespace platform::process {
class child_process;
}
namespace tessel::windows {
class ssh_client;
}

namespace conversion {

// What the conversion reports of the converted system.
struct system_facts {
  std::string boot;  // identity of the job disk holding the system
  std::string platform, arch, name;
  bool windows_update = false;
};

// What a converter asks of the job it works for.
class conversion_job {
 public:
  virtual ~conversion_job() = default;
  virtual bool is_interrupted() const = 0;
  // type 0 information, 1 error; the format's "%1%" placeholders take args.
  virtual void record_message(std::int32_t type, const std::string& format,
                              const std::vector<std::string>& args = {}) = 0;
  virtual system_facts get_system_facts() const = 0;
  virtual void set_system_facts(const system_facts& facts) = 0;
  // Stores the job's status file now.
  virtual void save_recovery_status() = 0;
  // The job's downloaded post-script package; empty: none.
  virtual std::wstring post_script_path() const { return {}; }
  // The conversion found the machine starting in legacy BIOS mode: the
  // job's detail (the converter's too) takes gpt_to_mbr.
  virtual void set_gpt_to_mbr() {}
};

// The recovery's local disk numbers of the job's disks.
class conversion_disks {
 public:
  static constexpr std::uint32_t no_disk = 0xFFFFFFFFu;
  virtual ~conversion_disks() = default;
  // The local disk number of a job disk identity; no_disk when none.
  virtual std::uint32_t get_target_disk_number(const std::string& name) const = 0;
};

class disk_convert {
 public:
  using detail_type = cloud::quill::recovery_job_create_detail;
  static constexpr std::uint32_t default_convert_timeout = 30;  // minutes

  // The converter for the detail's os_type: Windows (1), Linux (2), the
  // plain one for os_type 0 on a cloud disk; otherwise the error line
  // "Invalid OS type." and an empty pointer. WMI failures pass through.
  static std::shared_ptr<disk_convert> create(conversion_job& job, const detail_type& detail,
                                              conversion_disks& disks);

  disk_convert(conversion_job& job, const detail_type& detail, conversion_disks& disks);
  virtual ~disk_convert() = default;

  virtual bool locate() { return true; }
  virtual bool convert() { return true; }

  // Read by the steps and the tests.
  const std::wstring& get_manufacturer() const { return manufacturer; }
  const std::wstring& get_model() const { return model; }
  const std::wstring& get_bios_version() const { return bios_version; }
  std::uint32_t get_convert_timeout() const { return convert_timeout; }
  bool get_is_winpe() const { return is_winpe; }
  bool get_is_hyperv_host() const { return is_hyperv_host; }
  const std::string& get_system_disk_id() const { return system_disk_id; }

 protected:
  conversion_job& job;
  const detail_type& detail;
  conversion_disks& disks;
  std::string system_disk_id;
  std::wstring manufacturer, model, bios_version;
  std::wstring emulator_path, launcher_image_path;
  std::uint32_t convert_timeout = default_convert_timeout;
  bool is_winpe = false;
  bool is_hyperv_host = false;
  std::map<std::string, std::uint32_t> emulator_disks;

  // In Windows PE: the emulator (and the launcher image, relative path
  // image) on the first lettered volume that holds the emulator (with
  // both: both), logging start, and each volume tried as each and its letter.
  // Volumes on any of the job's target disks are skipped: a recovered
  // disk's program would run here with every right. The paths stay those
  // of the last letter tried.
  void search_volumes_for_emulator(const wchar_t* image, const wchar_t* start, const wchar_t* each, bool both);
};

class windows_disk_convert : public virtual disk_convert {
 public:
  windows_disk_convert(conversion_job& job, const detail_type& detail, conversion_disks& disks);
  // Finds the system on the job's disks (direct conversion), or, with the
  // launcher image present, readies the job's disks for the emulator.
  bool locate() override;
  // Converts the located system, reported to the job: directly on the
  // disks here, or, with the launcher image present, by the launcher's
  // recovery program inside the emulator (one emulator conversion at a time
  // on the machine; the emulator never outlives the call).
  bool convert() override;
  // The job's detail as the launcher's recovery program gets it: the target
  // guessed from this machine's maker when the job leaves it to us, the
  // partition style decided by the firmware, the switches beside the program.
  detail_type emulator_job_detail() const;

  conversion_context& get_context() { return context; }

  // Decides from the job, the firmware and the registry whether the system
  // disk goes from GPT to a hybrid MBR (or, in Windows PE on UEFI firmware,
  // back to GPT) and does it, then writes the target's customized id.
  // False (with a job message) when it was refused or failed.
  bool gpt_to_mbr_policy();

 protected:
  bool convert_in_emulator();
  bool watch_launcher_job(platform::process::child_process& emulator);

  conversion_context context;
  std::shared_ptr<tessel::windows::storage> storage;
  std::int32_t system_disk_number = -1;
};

// The launcher's conversion type: its text and the two switches it sets.
struct linux_conversion_type {
  std::string text = "Unknown";
  bool disable_selinux = false;
  bool google_cloud_support = false;
};

// A dotted version as one number: four parts of 16 bits, the first highest.
std::uint64_t parse_version(const std::string& text);
inline bool version_greater(std::uint64_t a, std::uint64_t b) { return a > b; }
// The "-t" number of the launcher's tool for a type text (0: unknown).
std::uint32_t linux_conversion_type_code(const std::string& text);

class linux_disk_convert : public virtual disk_convert {
 public:
  linux_disk_convert(conversion_job& job, const detail_type& detail, conversion_disks& disks);
  // Finds the emulator and the Linux launcher image (beside the program,
  // or in Windows PE on a volume on none of the job's disks), reads the
  // launcher's version and readies the job's disks for the emulator.
  bool locate() override;
  // Converts the located system inside the emulator (one emulator
  // conversion at a time on the machine): the launcher's tool, reached by a
  // root login over the loopback-forwarded port to the launcher whose host
  // key lies beside the image, gets the job's choices as single-quoted
  // arguments; its output gives the system's facts. The launcher is synced
  // and shut down; the emulator never outlives the call.
  bool convert() override;

  // The type handed to the launcher's tool, from the job's target or, when
  // the job leaves it to us, from this machine's facts.
  linux_conversion_type detect_linux_conversion_type() const;
  bool get_supports_replica_id() const { return supports_replica_id; }

 protected:
  bool convert_in_emulator();
  // From the start of the emulator to the end of the tool (the emulator
  // still to be waited for).
  bool run_in_emulator(platform::process::child_process& emulator, const std::wstring& command,
                       const linux_conversion_type& type, bool haxm);
  std::shared_ptr<tessel::windows::ssh_client> connect_to_launcher(platform::process::child_process& emulator);
  // The tool's command line; callbacks without URL characters and ids that
  // are no GUID are left out (logged).
  std::string tool_command(const linux_conversion_type& type, bool haxm) const;

  bool supports_replica_id = false;
};

}  // namespace conversion
