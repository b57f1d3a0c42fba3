#include "common/handlers/file_listing.hpp"

#include <algorithm>
#include <cwctype>

#include "common/disk/volume_paths.hpp"
#include "platform/disks/volume_files.hpp"
#include "platform/errors.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/storage/storage.hpp"

namespace server {

namespace quill = cloud::quill;
namespace pd = platform::disks;
using disk::excluded_item_path;
using disk::locate_on_volume;

namespace {

[[noreturn]] void raise_invalid_operation(const std::string& why) {
  quill::invalid_operation e;
  e.why = why;
  e.code = 1;
  throw e;
}

// Seconds since 1970 of a Windows file time (0 stays 0).
std::int64_t unix_seconds(std::uint64_t file_time) {
  constexpr std::uint64_t per_second = 10000000, to_1970 = 11644473600ull;
  if (file_time / per_second < to_1970) return 0;
  return static_cast<std::int64_t>(file_time / per_second - to_1970);
}

std::wstring folded(std::wstring text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](wchar_t c) { return static_cast<wchar_t>(std::towlower(static_cast<wint_t>(c))); });
  return text;
}

bool is_drive(const std::wstring& path) {
  return path.size() >= 2 && path[1] == L':' && std::iswalpha(static_cast<wint_t>(path[0]));
}

// A full Windows path: a drive and its root, or a volume GUID path.
bool absolute_form(const std::wstring& path) {
  if (is_drive(path)) return path.size() == 2 || path[2] == L'\\';
  return folded(path).rfind(L"\\\\?\\volume{", 0) == 0;
}

}  // namespace

void list_sub_filefolders(std::vector<quill::filefolder>& _return, const std::string& parent) {
  _return.clear();
  if (parent.empty()) {
    tessel::windows::com_init com;
    auto storage = tessel::windows::storage::storage::get_local();
    if (!storage) raise_invalid_operation("The disks of this machine cannot be listed.");
    std::vector<std::wstring> seen;
    for (const auto& d : storage->get_disks())
      for (const auto& v : d->get_volumes()) {
        const std::wstring fs = v->file_system();
        if (fs != L"NTFS" && fs != L"ReFS" && fs != L"CSVFS") continue;
        const std::wstring path = v->path();
        if (std::find(seen.begin(), seen.end(), path) != seen.end()) continue;
        seen.push_back(path);
        const std::wstring letter = v->drive_letter();
        if (letter.empty()) continue;
        quill::filefolder f;
        f.name = tessel::to_utf8(letter.substr(0, 1)) + ":";
        f.type = quill::filefolder_type::FOLDER_TYPE;
        _return.push_back(f);
      }
  } else {
    std::wstring path = tessel::from_utf8(parent);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    const bool root = is_drive(path) && (path.size() == 2 || (path.size() == 3 && path[2] == L'\\'));
    const bool windows = is_drive(path) && folded(path.substr(2)) == L"\\windows";
    if (!absolute_form(path)) raise_invalid_operation("The folder \"" + parent + "\" is not a full path.");
    auto at = locate_on_volume(root ? path.substr(0, 2) + L"\\" : path);
    if (!at) {
      // A plain path on a volume this machine does not have lists nothing;
      // a path with parts that lead elsewhere is refused.
      std::wstring device, relative;
      if (pd::split_volume_path(path, device, relative) && !pd::resolve_volume_device(device) &&
          (relative == L"\\" || excluded_item_path(relative)))
        return;
      raise_invalid_operation("The folder \"" + parent + "\" is not a folder path on a volume.");
    }
    platform::DWORD error = 0;
    auto files = pd::volume_files::open(at->device, error);
    if (!files) return;
    std::vector<pd::volume_file> entries;
    error = files->list(at->relative, entries);
    if (error == platform::ERROR_PATH_NOT_FOUND || error == platform::ERROR_FILE_NOT_FOUND ||
        error == platform::ERROR_DIRECTORY)
      return;
    if (error != platform::ERROR_SUCCESS)
      raise_invalid_operation("The folder \"" + parent + "\" cannot be listed (" + std::to_string(error) + ").");
    for (const auto& e : entries) {
      quill::filefolder f;
      f.name = tessel::to_utf8(e.name);
      if (e.attributes & pd::FILE_ATTRIBUTE_DIRECTORY) {
        f.type = quill::filefolder_type::FOLDER_TYPE;
        f.last_write_time = unix_seconds(e.last_write);
      } else {
        const std::wstring name = folded(e.name);
        if (root && (name == L"pagefile.sys" || name == L"hiberfil.sys" || name == L"swapfile.sys")) continue;
        if (windows && name == L"memory.dmp") continue;
        f.type = quill::filefolder_type::FILE_TYPE;
        f.size = static_cast<std::int64_t>(e.size);
        f.last_write_time = unix_seconds(e.last_write);
      }
      _return.push_back(f);
    }
  }
  std::stable_sort(_return.begin(), _return.end(), [](const quill::filefolder& a, const quill::filefolder& b) {
    if (a.type != b.type) return a.type == quill::filefolder_type::FOLDER_TYPE;
    return folded(tessel::from_utf8(a.name)) < folded(tessel::from_utf8(b.name));
  });
}

}  // namespace server
