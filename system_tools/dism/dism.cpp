// The servicing tool of the stand-in, for the two command lines the
// conversion runs on an offline image (and no others):
//   dism /Image:<root> /Add-Driver /Driver:<folder or .inf> [/Recurse] /ForceUnsigned
//   dism /Image:<root> /Remove-Driver /Driver:oemN.inf [/Driver:oemM.inf ...]
// The image root holds the Windows folder; it may be a native folder or a
// volume of the disk table (a drive or a volume name). An added package is
// copied into Windows\System32\DriverStore\FileRepository\<inf name>_<hash>
// and into the next free Windows\inf\oemN.inf, and what its install section
// sets for the image (services, registry values, files) goes into the
// image's SYSTEM hive and folders (a package with no install section for
// the image is only stored); a package already in the store keeps its
// oemN.inf. Removal takes the oemN.inf, the store folder and the package's
// services and registry values away again. The image's hives must not be
// loaded by anyone else. Every run appends its argument vector to
// <machine root>/logs/dism.args (one line, arguments percent-escaped and
// separated by tabs). Exit code 0 on success, 87 for another command line,
// 2 when a step fails.
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "common/conversion/file_tree.hpp"
#include "common/conversion/offline_os_info.hpp"
#include "platform/disks/disk_table.hpp"
#include "platform/disks/volume_file_reader.hpp"
#include "platform/disks/volume_format.hpp"
#include "platform/errors.hpp"
#include "platform/process/child_process.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/process_env.hpp"
#include "platform/state_file.hpp"
#include "platform/utf.hpp"
#include "tessel/common/digest.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"
#include "tessel/windows/registry.hpp"
#include "platform/host_path.hpp"

using namespace platform;
using convert::join_path;
using tessel::windows::setup_inf_file;

namespace {

constexpr int bad_command = 87, failed = 2;

std::wstring lower(std::wstring s) { return tessel::to_lower(s); }

int fail(const std::wstring& text) {
  std::printf("Error: %s\n", wide_to_utf8(text).c_str());
  return failed;
}

// The name in a folder whatever its letter case; the name as given when none.
std::wstring child(const std::wstring& folder, const std::wstring& name) {
  std::vector<files::file_status> entries;
  files::list(folder, entries);
  for (const auto& e : entries)
    if (tessel::iequals(e.name, name)) return join_path(folder, e.name);
  return join_path(folder, name);
}

std::string hash_of(const std::string& bytes) {
  tessel::sha1 h;
  h.update(bytes);
  std::string d = h.digest(), out;
  char b[3];
  for (std::size_t i = 0; i < 8; ++i) {
    std::snprintf(b, sizeof b, "%02x", static_cast<unsigned char>(d[i]));
    out += b;
  }
  return out;
}

int oem_number(const std::wstring& name) {
  std::wstring n = lower(name);
  if (n.size() < 8 || n.compare(0, 3, L"oem") != 0 || n.compare(n.size() - 4, 4, L".inf") != 0) return 0;
  std::wstring digits = n.substr(3, n.size() - 7);
  if (digits.empty() || digits.find_first_not_of(L"0123456789") != std::wstring::npos) return 0;
  return std::stoi(digits);
}

struct image {
  std::wstring windows, inf_folder, store;
  convert::offline_os_info facts;
};

bool open_image(const std::wstring& root, image& out, std::wstring& error) {
  out.windows = child(root, L"Windows");
  if (!convert::is_folder(out.windows)) {
    error = L"The image has no Windows folder: " + root;
    return false;
  }
  out.inf_folder = child(out.windows, L"inf");
  out.store = child(child(child(out.windows, L"System32"), L"DriverStore"), L"FileRepository");
  try {
    out.facts = convert::get_offline_os_info(out.windows);
  } catch (const boost::exception& e) {
    error = tessel::get_diagnostic_message(&e);
    return false;
  }
  return true;
}

// The package folder of a store entry: "<name>_<hash>".
std::wstring store_entry(const image& img, const std::wstring& inf_name, const std::string& hash) {
  return join_path(img.store, lower(inf_name) + L"_" + utf8_to_wide(hash));
}

// The number k of the published oem<k>.inf that holds these bytes; 0 when
// none does.
std::size_t published_as(const image& img, const std::string& bytes) {
  for (const auto& f : convert::find_files(img.inf_folder, L"oem*.inf", false)) {
    const int k = oem_number(f.substr(f.find_last_of(L"\\/") + 1));
    std::string there;
    if (k > 0 && files::read_file(f, there, bytes.size() + 1) == 0 && there == bytes) return static_cast<std::size_t>(k);
  }
  return 0;
}

// The published name the image's driver database gives the package (the
// default value of its key), empty when it has none.
std::wstring recorded_name(const image& img, const std::wstring& package_id) {
  if (package_id.empty() || !img.facts.hive_editor) return {};
  tessel::windows::registry key(*img.facts.hive_editor, tessel::windows::registry::read_only);
  if (!key.open(L"SYSTEM\\DriverDatabase\\DriverPackages\\" + package_id)) return {};
  auto& name = key[L""];
  return name.exists() && name.is_string() && oem_number(std::wstring(name)) > 0 ? std::wstring(name) : std::wstring();
}

int add_driver(const std::wstring& root, const std::wstring& driver, bool recurse, bool unsigned_ok) {
  image img;
  std::wstring error;
  if (!open_image(root, img, error)) return fail(error);
  std::vector<std::wstring> infs;
  if (convert::is_folder(driver))
    infs = convert::find_files(driver, L"*.inf", recurse);
  else if (convert::path_exists(driver))
    infs.push_back(driver);
  if (infs.empty()) return fail(L"No driver package was found at " + driver);
  const auto os = img.facts.to_operating_system();
  // A package counts as installed once its INF is published, the last
  // step: before it, what the package installs is in the image (its
  // registry written back) and its files are in the store. A run killed at
  // any instant leaves each package installed whole, or installed again
  // (the same steps, the same INF number) by the next run.
  struct installed {
    std::wstring inf_path, entry, published;  // published: the name the driver database gave it
    std::string bytes, line;
  };
  std::vector<installed> packages;
  int n = 0;
  for (const auto& inf_path : infs) {
    ++n;
    std::string bytes;
    if (files::read_file(inf_path, bytes) != 0) return fail(L"Cannot read " + inf_path);
    setup_inf_file inf;
    inf.allow_unsigned = unsigned_ok;
    if (!inf.load(inf_path)) return fail(L"Cannot load " + inf_path);
    const std::wstring name = inf_path.substr(inf_path.find_last_of(L"\\/") + 1);
    const std::string hash = hash_of(bytes);
    installed p{inf_path, store_entry(img, name, hash), {}, bytes,
                "Installing " + std::to_string(n) + " of " + std::to_string(infs.size()) + " - " + wide_to_utf8(inf_path) +
                    ": "};
    if (convert::is_folder(p.entry) && published_as(img, bytes) != 0) {
      p.line += "The driver package is already in the store.\n";
      p.entry.clear();
      packages.push_back(std::move(p));
      continue;
    }
    // A package with nothing to install for the image is only stored.
    if (auto plan = inf.get_install_info(os, {}, {})) {
      // A package the image's driver database knows already (a run
      // stopped after its registry was written back and before its INF
      // was published) is not planned again: it would take a second name.
      const std::wstring id =
          plan->uses_driver_database
              ? setup_inf_file::driver_database_package_name(lower(name), plan->architecture, plan->driver_version,
                                                             plan->driver_date)
              : std::wstring();
      p.published = recorded_name(img, id);
      if (p.published.empty()) {
        auto actions = inf.get_setup_actions(plan, img.windows, img.facts.hive_editor.get(), L"");
        for (const auto& action : actions)
          if (!action->apply(img.facts.hive_editor.get())) return fail(L"A setup step of " + inf_path + L" failed.");
        p.published = recorded_name(img, id);
      }
    } else {
      p.line += "(nothing to install for this image) ";
    }
    packages.push_back(std::move(p));
  }
  img.facts.hive_editor.reset();
  for (auto& p : packages) {
    if (p.entry.empty()) {
      std::printf("%s", p.line.c_str());
      continue;
    }
    // The package into the store, then its INF.
    const std::wstring package = p.inf_path.substr(0, p.inf_path.find_last_of(L"\\/"));
    if (files::create_folder(p.entry) != 0) return fail(L"Cannot make " + p.entry);
    for (const auto& file : convert::find_files(package, L"*", false))
      if (files::copy_file(file, join_path(p.entry, file.substr(file.find_last_of(L"\\/") + 1))) != 0)
        return fail(L"Cannot copy " + file);
    // Published once: as the name the driver database gave the package,
    // else as the first name no published INF and no package of this run
    // has.
    std::size_t free = published_as(img, p.bytes);
    if (free == 0) {
      free = static_cast<std::size_t>(std::max(0, oem_number(p.published)));
      std::vector<bool> used(2, false);
      auto take = [&](int k) {
        if (k <= 0) return;
        if (static_cast<std::size_t>(k) >= used.size()) used.resize(static_cast<std::size_t>(k) + 1, false);
        used[static_cast<std::size_t>(k)] = true;
      };
      for (const auto& f : convert::find_files(img.inf_folder, L"oem*.inf", false))
        take(oem_number(f.substr(f.find_last_of(L"\\/") + 1)));
      for (const auto& other : packages) take(oem_number(other.published));
      if (free == 0) {
        free = 1;
        while (free < used.size() && used[free]) ++free;
      }
      if (files::create_folder(img.inf_folder) != 0 ||
          convert::write_file(join_path(img.inf_folder, L"oem" + std::to_wstring(free) + L".inf"), p.bytes) != 0)
        return fail(L"Cannot write the INF of " + p.inf_path);
    }
    std::printf("%sThe driver package was successfully installed as oem%zu.inf.\n", p.line.c_str(), free);
  }
  std::printf("The operation completed successfully.\n");
  return 0;
}

int remove_drivers(const std::wstring& root, const std::vector<std::wstring>& names) {
  image img;
  std::wstring error;
  if (!open_image(root, img, error)) return fail(error);
  const auto os = img.facts.to_operating_system();
  for (const auto& name : names) {
    if (oem_number(name) <= 0) return fail(L"Not the name of an installed package: " + name);
    const std::wstring inf_path = child(img.inf_folder, name);
    std::string bytes;
    if (files::read_file(inf_path, bytes) != 0) return fail(L"The driver package could not be found: " + name);
    setup_inf_file inf;
    inf.allow_unsigned = true;
    if (inf.load(inf_path))
      if (auto plan = inf.get_install_info(os, {}, {}))
        for (const auto& action : inf.get_setup_actions(plan, img.windows, img.facts.hive_editor.get(), L""))
          if (!dynamic_cast<setup_inf_file::setup_action_file*>(action.get()))
            action->remove(img.facts.hive_editor.get());
    const std::string hash = hash_of(bytes);
    for (const auto& e : [&] {
           std::vector<files::file_status> entries;
           files::list(img.store, entries);
           return entries;
         }()) {
      const std::wstring suffix = L"_" + utf8_to_wide(hash);
      if (e.name.size() > suffix.size() && lower(e.name).compare(e.name.size() - suffix.size(), suffix.size(), suffix) == 0)
        convert::remove_tree_normal(join_path(img.store, e.name));
    }
    if (files::remove_tree(inf_path) != 0) return fail(L"Cannot remove " + inf_path);
    std::printf("Removing %s: The driver package was successfully removed.\n", wide_to_utf8(name).c_str());
  }
  img.facts.hive_editor.reset();
  std::printf("The operation completed successfully.\n");
  return 0;
}


// Runs a tool from its argument vector; its standard output in out.
bool run_tool(const std::vector<std::wstring>& argv, std::string& out) {
  process::child_process tool;
  process::spawn_options options;
  options.capture_stdout = true;
  if (tool.spawn(argv, options) != 0) return false;
  char buffer[4096];
  for (;;) {
    const long n = tool.read_available(buffer, sizeof buffer);
    if (n < 0) break;
    if (n == 0) {
      if (tool.has_exited()) break;
      ::usleep(2000);
      continue;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
  tool.wait();
  return tool.exit_code() == 0;
}

// A file of a volume copied to a private temporary file.
bool copy_out(const std::wstring& path, const std::filesystem::path& to, std::wstring& error) {
  DWORD e = 0;
  auto reader = disks::volume_file_reader::open(path, e);
  if (!reader) {
    error = L"The image file cannot be opened: " + path;
    return false;
  }
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  std::vector<char> block(4u << 20);
  for (std::uint64_t at = 0; at < reader->size();) {
    DWORD done = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::uint64_t>(block.size(), reader->size() - at));
    if (!reader->read(at, block.data(), want, &done) || done == 0) {
      error = L"The image file cannot be read: " + path;
      return false;
    }
    out.write(block.data(), done);
    at += done;
  }
  out.close();
  if (!out) error = L"The image file cannot be copied.";
  return static_cast<bool>(out);
}

int apply_image(const std::wstring& image_file, unsigned index, const std::wstring& apply_dir) {
  auto volume = disks::resolve_volume(apply_dir);
  if (!volume || volume->cdrom) return fail(L"The target is not a volume: " + apply_dir);
  if (volume->format != disks::backing_format::raw) return fail(L"The target's disk is not a raw image: " + apply_dir);
  if (disks::file_system_of(*volume).name != L"NTFS") return fail(L"The target is not an NTFS volume: " + apply_dir);
  std::error_code ec;
  std::filesystem::path source = wide_to_utf8(image_file);
  std::filesystem::path copy;
  std::wstring error;
  if (files::is_volume_path(image_file)) {
    const auto folder = std::filesystem::temp_directory_path(ec);
    copy = folder / ("velmor-dism-" + std::to_string(::getpid()) + ".wim");
    if (!copy_out(image_file, copy, error)) {
      std::filesystem::remove(copy, ec);
      return fail(error);
    }
    std::filesystem::permissions(copy, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
    source = copy;
  } else if (!std::filesystem::is_regular_file(source, ec)) {
    return fail(L"The image file cannot be found: " + image_file);
  }
  std::string loop;
  int result = 0;
  if (!run_tool({L"losetup", L"--find", L"--show", L"--offset", std::to_wstring(volume->offset), L"--sizelimit",
                 std::to_wstring(volume->length), platform::wide_name(volume->backing)},
                loop)) {
    result = fail(L"The volume cannot be bound to a loop device.");
  } else {
    while (!loop.empty() && (loop.back() == '\n' || loop.back() == '\r')) loop.pop_back();
    std::string output;
    const bool ok = run_tool({L"wimlib-imagex", L"apply", platform::wide_name(source), std::to_wstring(index), utf8_to_wide(loop)},
                             output);
    std::string ignored;
    run_tool({L"losetup", L"--detach", utf8_to_wide(loop)}, ignored);
    if (!ok) {
      std::printf("%s", output.c_str());
      result = fail(L"The image cannot be applied.");
    } else {
      std::printf("Applying image\nThe operation completed successfully.\n");
    }
  }
  if (!copy.empty()) std::filesystem::remove(copy, ec);
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  std::setlocale(LC_ALL, "C.UTF-8");
  platform::record_arguments("dism", argc, argv);
  std::vector<std::wstring> args;
  for (int i = 1; i < argc; ++i) args.push_back(utf8_to_wide(argv[i]));
  auto value_of = [](const std::wstring& arg, const wchar_t* prefix) -> std::optional<std::wstring> {
    const std::wstring p = prefix;
    if (arg.size() < p.size() || lower(arg.substr(0, p.size())) != lower(p)) return std::nullopt;
    return arg.substr(p.size());
  };
  if (args.size() == 4 && lower(args[0]) == L"/apply-image") {
    auto file = value_of(args[1], L"/ImageFile:");
    auto index = value_of(args[2], L"/Index:");
    auto dir = value_of(args[3], L"/ApplyDir:");
    if (!file || file->empty() || !index || !dir || dir->empty() || index->empty() || index->size() > 4 ||
        index->find_first_not_of(L"0123456789") != std::wstring::npos || std::stoul(*index) == 0)
      return bad_command;
    return apply_image(*file, static_cast<unsigned>(std::stoul(*index)), *dir);
  }
  if (args.size() < 3) return bad_command;
  auto root = value_of(args[0], L"/Image:");
  if (!root || root->empty()) return bad_command;
  const std::wstring command = lower(args[1]);
  if (command == L"/add-driver") {
    std::optional<std::wstring> driver;
    bool recurse = false, force = false;
    for (std::size_t i = 2; i < args.size(); ++i) {
      if (auto d = value_of(args[i], L"/Driver:"); d && !driver)
        driver = d;
      else if (lower(args[i]) == L"/recurse")
        recurse = true;
      else if (lower(args[i]) == L"/forceunsigned")
        force = true;
      else
        return bad_command;
    }
    if (!driver || driver->empty() || !force) return bad_command;
    return add_driver(*root, *driver, recurse, force);
  }
  if (command == L"/remove-driver") {
    std::vector<std::wstring> names;
    for (std::size_t i = 2; i < args.size(); ++i) {
      auto d = value_of(args[i], L"/Driver:");
      if (!d || d->empty()) return bad_command;
      names.push_back(*d);
    }
    return remove_drivers(*root, names);
  }
  return bad_command;
}
