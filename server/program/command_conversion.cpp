#include "server/program/command_conversion.hpp"

#include <cwctype>
#include <exception>
#include <filesystem>

#include "common/conversion/context_conversion.hpp"
#include "common/conversion/conversion_context.hpp"
#include "common/conversion/conversion_options.hpp"
#include "common/conversion/offline_os_info.hpp"
#include "common/disk/vhdx.hpp"
#include "platform/clock.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/file_system.hpp"
#include "platform/process/command_line.hpp"
#include "platform/process/job.hpp"
#include "platform/utf.hpp"
#include "platform/virtual_disk/attach.hpp"
#include "platform/virtual_disk/virtual_disk_file.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/mutex.hpp"
#include "tessel/windows/task_scheduler.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace {

namespace po = boost::program_options;

const wchar_t* const task_name = L"convert_task";
constexpr std::uint64_t task_poll_ms = 5000;

std::wstring lower(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towlower(c));
  return text;
}

void say(std::ostream& out, int level, const std::wstring& text) {
  tessel::trace_log(level, L"%s", text);
  out << platform::wide_to_utf8(text) << std::endl;
}

// find_system, the partition style asked for, then the conversion itself.
int convert_disk(std::uint32_t n, const std::wstring& style, int type, bool virtual_disk) {
  conversion::conversion_context context;
  if (!context.find_system(n)) {
    // The way back to GPT needs only the saved head and the EFI store beside
    // it on the active partition, whatever the store copied for the BIOS
    // start says (a conversion stopped before it updated that store).
    const bool way_back = style == L"gpt" && context.boot_disk && context.boot_disk->partition_style() == 1 &&
                          !context.boot_volume_path.empty();
    if (!way_back) {
      tessel::trace_log(1, L"Failed to find any system information.");
      return 1;
    }
    tessel::trace_log(2, L"The system is not found on the MBR disk (%d); its GPT is restored from gpt.backup.", n);
  }
  // The hives the conversion edits are sound before the disk changes.
  if (!context.system_volume_path.empty() &&
      !convert::check_offline_hives(convert::join_path(context.system_volume_path, context.entry.windows_directory))) {
    tessel::trace_log(1, L"Failed to convert the disk.");
    return 1;
  }
  if (style == L"mbr" && !context.convert_gpt_to_mbr()) {
    tessel::trace_log(1, L"%s", std::wstring(virtual_disk ? L"Failed to gpt to mbr." : L"Failed to convert gpt to mbr."));
    return 1;
  }
  if (style == L"gpt" && !context.remove_hybrid_mbr()) {
    tessel::trace_log(1, L"Failed to remove hybird mbr.");
    return 1;
  }
  convert::conversion_options options;
  convert::options_from_command_line(type, options, n);
  if (!convert::convert_system(context, options)) {
    tessel::trace_log(1, L"Failed to convert the disk.");
    return 1;
  }
  // A virtual disk is converted once its parent has taken the changes.
  if (!virtual_disk) tessel::trace_log(-1, L"Succeeded to convert the disk.");
  return 0;
}

// The differencing file a run before this one left: this conversion's own
// when it is a differencing disk over the same parent. Still attached when
// that run was killed, it is detached first. With the note the merge
// writes beside it before it changes the parent, that run had converted
// and begun its merge: the merge is ended (the note's rule) and the file
// goes; the conversion is then done. Without the note the parent never
// took anything: the file goes and the conversion starts again. A note
// without its file (a removal cut short) goes too.
enum class leftover { none, removed, merged, foreign };
leftover end_earlier_run(const std::wstring& vhd, const std::wstring& diff) {
  namespace fs = std::filesystem;
  const fs::path file(platform::wide_to_utf8(diff));
  fs::path note = file;
  note += ".merging";
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (fs::exists(note, ec)) fs::remove(note, ec);
    return leftover::none;
  }
  disk::virtual_disk_info info;
  bool over_parent = false;
  if (disk::get_virtual_disk_info(diff, info) == 0 && info.provider_subtype == 4) {
    for (const auto& location : info.parent_paths) {
      std::wstring text = location;
      for (auto& c : text)
        if (c == L'\\') c = L'/';
      fs::path parent(platform::wide_to_utf8(text));
      if (parent.is_relative()) parent = file.parent_path() / parent;
      over_parent = over_parent || fs::equivalent(parent, fs::path(platform::wide_to_utf8(vhd)), ec);
    }
  }
  if (!over_parent) return leftover::foreign;
  platform::DWORD attached = 0;
  if (platform::vdisk::attached_number(file, attached) == 0) disk::detach_virtual_disk(diff);
  if (fs::exists(note, ec)) {
    if (const std::uint32_t e = disk::merge_virtual_disk(diff)) {
      tessel::trace_log(1, L"Failed to end the merge of the temp virtual disk file (%s) into (%s) (error %u).", diff, vhd,
                        e);
      return leftover::foreign;
    }
    if (platform::vdisk::remove_file(file) != 0) return leftover::foreign;
    tessel::trace_log(-1, L"The merge of the temp virtual disk file (%s) into (%s) that was stopped is ended.", diff, vhd);
    return leftover::merged;
  }
  if (platform::vdisk::remove_file(file) != 0) return leftover::foreign;
  tessel::trace_log(-1, L"The temp virtual disk file (%s) of a conversion that was stopped is removed.", diff);
  return leftover::removed;
}

// The system in a VHD or VHDX, converted on a differencing disk over it.
int convert_virtual_disk(const std::wstring& vhd, const std::wstring& style, int type) {
  const std::wstring diff = differencing_disk_path(vhd);
  tessel::trace_log(-1, L"Convert the virtual disk : %s", vhd);
  // The parent takes the changes at the end: one that cannot be written is
  // found before anything changes.
  if (const int e = platform::check_writable(std::filesystem::path(platform::wide_to_utf8(vhd)))) {
    tessel::trace_log(1, L"The virtual disk file (%s) cannot be written (error %d); nothing is changed.", vhd, e);
    tessel::trace_log(1, L"Failed to convert the disk.");
    return 1;
  }
  if (end_earlier_run(vhd, diff) == leftover::merged) {
    tessel::trace_log(-1, L"Succeeded to convert the disk.");
    return 0;
  }
  disk::virtual_disk_info info;
  if (disk::get_virtual_disk_info(vhd, info) != 0 ||
      disk::create_virtual_disk(diff, info.virtual_size, info.block_size, info.sector_size, info.physical_sector_size,
                                vhd) != 0) {
    tessel::trace_log(1, L"Failed to create the temp virtual disk file (%s) for conversion.", diff);
    return 1;
  }
  int number = -1;
  if (disk::attach_virtual_disk(diff) != 0 || disk::get_virtual_disk_number(diff, number) != 0 || number < 0) {
    disk::detach_virtual_disk(diff);
    platform::files::remove_tree(diff);
    tessel::trace_log(1, L"Failed to attach the temp virtual disk file (%s) for conversion.", diff);
    return 1;
  }
  int result = convert_disk(static_cast<std::uint32_t>(number), style, type, true);
  disk::detach_virtual_disk(diff);
  if (result == 0) {
    // The parent takes the changes only now; the differencing disk goes
    // only once they are in it.
    if (const std::uint32_t e = disk::merge_virtual_disk(diff)) {
      tessel::trace_log(1, L"Failed to merge the temp virtual disk file (%s) into (%s) (error %u); it is kept.", diff,
                        vhd, e);
      tessel::trace_log(1, L"Failed to convert the disk.");
      return 1;
    }
    // Merged: the file goes with what the merge left beside it.
    if (platform::vdisk::remove_file(platform::wide_to_utf8(diff)) != 0) platform::files::remove_tree(diff);
    tessel::trace_log(-1, L"Succeeded to convert the disk.");
    return result;
  }
  platform::files::remove_tree(diff);
  return result;
}

// Runs the conversion as the system account's task and answers its exit code.
int convert_as_task(const po::variables_map& vm, std::ostream& out) {
  auto scheduler = tessel::windows::task_scheduler::get();
  std::shared_ptr<tessel::windows::task_scheduler::task> task;
  if (scheduler) {
    if (scheduler->get_task(task_name)) scheduler->delete_task(task_name);
    task = scheduler->create_task(task_name, tessel::windows::get_module_path(), convert_task_parameters(vm));
  }
  if (!task) {
    tessel::trace_log(1, L"Failed to create the task (%s).", std::wstring(task_name));
    say(out, 1, L"Failed to convert the disk.");
    return 1;
  }
  scheduler->run_task(task_name);
  platform::DWORD exit_code = 0;
  do {
    platform::current_clock().sleep_ms(task_poll_ms);
  } while (scheduler->is_task_running(task_name, exit_code));
  scheduler->delete_task(task_name);
  const int result = static_cast<int>(exit_code);
  out << (result != 0 ? "Failed to convert the disk." : "Succeeded to convert the disk.") << std::endl;
  return result;
}

}  // namespace

std::wstring differencing_disk_path(const std::wstring& vhd) {
  const std::size_t slash = vhd.find_last_of(L"\\/");
  const std::wstring folder = slash == std::wstring::npos ? std::wstring() : vhd.substr(0, slash + 1);
  std::wstring name = slash == std::wstring::npos ? vhd : vhd.substr(slash + 1);
  const std::size_t dot = name.rfind(L'.');
  if (dot != std::wstring::npos && dot > 0) name.erase(dot);
  return folder + tessel::wformat(L"%s_diff.vhdx", name);
}

std::wstring convert_task_parameters(const po::variables_map& vm) {
  using platform::process::quote_argument;
  std::wstring text;
  auto add = [&](const std::wstring& argument) { text += (text.empty() ? L"" : L" ") + argument; };
  if (vm.count("number")) add(tessel::wformat(L"--number %d", vm["number"].as<int>()));
  if (vm.count("vhd")) add(L"--vhd " + quote_argument(vm["vhd"].as<std::wstring>()));
  add(L"--style " + quote_argument(vm["style"].as<std::wstring>()));
  add(tessel::wformat(L"-l %d", vm["level"].as<int>()));
  const int type = vm["type"].as<int>();
  if (type >= 0 && type <= 6) add(tessel::wformat(L"--type %d", type));
  return text;
}

int convert_from_command_line(const po::variables_map& vm, std::ostream& out) {
  const std::wstring program = platform::wide_name(platform::host_path(tessel::windows::get_module_path()).filename());
  // Names live in the caller's logon session: the task's run, in the
  // services' session, is not blocked by the waiting user's run.
  const bool local_system = tessel::windows::is_local_system();
  tessel::windows::mutex single((local_system ? L"" : L"Session\\") + program + L"convert");
  if (!single.try_lock()) {
    say(out, -1, tessel::wformat(L"The application (%s) is already running.", program));
    return 0;
  }
  int result = 0;
  try {
    tessel::windows::com_init com;
    if (local_system) {
      // The tools a run starts end with it, however it ends; a run killed
      // before them is waited for until they have.
      const auto job = platform::host_path(tessel::windows::get_module_path()).parent_path() / "convert.job";
      if (!platform::process::enter_kill_on_close_job(job))
        tessel::trace_log(2, L"The tools of the conversion are not bound to it (%s).", platform::wide_name(job));
      const std::wstring style = lower(vm["style"].as<std::wstring>());
      const int type = vm["type"].as<int>();
      if (vm.count("number")) {
        const int n = vm["number"].as<int>();
        tessel::trace_log(-1, L"Convert the disk : %d ", n);
        result = n < 0 ? 1 : convert_disk(static_cast<std::uint32_t>(n), style, type, false);
      } else {
        result = convert_virtual_disk(vm["vhd"].as<std::wstring>(), style, type);
      }
    } else {
      result = convert_as_task(vm, out);
    }
  } catch (const tessel::exception_base& e) {
    say(out, 1, tessel::get_diagnostic_message(&e));
    result = 1;
  } catch (const std::filesystem::filesystem_error& e) {
    say(out, 1, platform::utf8_to_wide(e.what()));
    result = 1;
  } catch (const std::exception& e) {
    say(out, 1, platform::utf8_to_wide(e.what()));
    result = 1;
  } catch (...) {
    result = 1;
  }
  single.unlock();
  return result;
}

}  // namespace server
