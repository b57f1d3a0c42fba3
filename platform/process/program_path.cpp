#include "platform/process/program_path.hpp"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

#include "platform/host_path.hpp"
#include "platform/process_env.hpp"

namespace platform::process {

namespace {

// ASCII letters only: the bytes of other characters stay as they are.
char lower(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool same_ignoring_case(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) { return lower(x) == lower(y); });
}

// The names a program may have in a folder, in the order they are taken:
// the name, then the name without ".exe" (the stand-ins are built without
// it); a name without an extension also as "<name>.exe", as Windows starts
// it.
std::vector<std::string> names_of(const std::string& name) {
  std::vector<std::string> names{name};
  if (ends_with_exe(name))
    names.push_back(name.substr(0, name.size() - 4));
  else if (name.find('.') == std::string::npos)
    names.push_back(name + ".exe");
  return names;
}

// The file of the first of the names that the folder holds (executable,
// when asked): the name as written first, then a name of the folder that
// differs from it only in letter case.
std::optional<std::filesystem::path> in_folder(const std::filesystem::path& folder, const std::vector<std::string>& names,
                                               bool executable) {
  const int mode = executable ? X_OK : F_OK;
  for (const auto& name : names) {
    if (name.empty()) return std::nullopt;  // the folder itself is no program
    const auto candidate = folder / name;
    if (::access(candidate.c_str(), mode) == 0) return candidate;
  }
  std::error_code ec;
  std::vector<std::filesystem::path> entries;
  for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
    entries.push_back(it->path());
  for (const auto& name : names)
    for (const auto& entry : entries)
      if (same_ignoring_case(entry.filename().string(), name) && ::access(entry.c_str(), mode) == 0) return entry;
  return std::nullopt;
}

std::filesystem::path system_folder_path() { return machine_root() / "Windows" / "System32"; }

}  // namespace

bool ends_with_exe(std::string_view name) {
  return name.size() > 4 && same_ignoring_case(name.substr(name.size() - 4), ".exe");
}

program_file find_program_file(const std::string& program) {
  if (program.find('/') != std::string::npos || program.find('\\') != std::string::npos) {
    if (::access(program.c_str(), F_OK) == 0) return {program, false};
    std::string mapped = program;
    for (auto& c : mapped)
      if (c == '\\') c = '/';
    const std::filesystem::path path(mapped);
    const std::string name = path.filename().string();
    if (name.empty()) return {path, false};
    const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
    if (auto found = in_folder(folder, names_of(name), false)) return {path.parent_path() / found->filename(), false};
    return {path, false};
  }
  const auto names = names_of(program);
  for (const auto& folder : {system_folder_path(), machine_root() / "Windows"})
    if (auto found = in_folder(folder, names, true)) return {*found, false};
  return {program, true};
}

std::filesystem::path system_tool_path(std::wstring_view name) {
  const auto folder = system_folder_path();
  const std::string host = host_path(name).string();
  if (auto found = in_folder(folder, names_of(host), true)) return *found;
  return folder / host;
}

}  // namespace platform::process
