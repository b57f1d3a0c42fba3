#include "client/jobs/volume_items.hpp"

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <vector>

#include "platform/disks/disk_table.hpp"
#include "platform/errors.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"

namespace client {

namespace pd = platform::disks;
using disk::join_parts;
using disk::plain_parts;
using tessel::trace_log;

namespace {

std::wstring child_of(const std::wstring& folder, const std::wstring& name) {
  return folder == L"\\" ? L"\\" + name : folder + L"\\" + name;
}

bool missing(platform::DWORD e) { return e == platform::ERROR_FILE_NOT_FOUND || e == platform::ERROR_PATH_NOT_FOUND; }

}  // namespace

std::wstring volume_name_of(const std::wstring& device) {
  auto v = pd::resolve_volume(device);
  if (!v) v = pd::resolve_volume(device + L"\\");
  return v ? v->name : std::wstring();
}

std::shared_ptr<pd::volume_files> open_volume_for_writing(const std::wstring& device) {
  platform::DWORD error = 0;
  auto files = pd::volume_files::open_for_writing(device, error);
  if (!files)
    throw std::runtime_error(tessel::to_utf8(tessel::wformat(L"The volume %s cannot be opened for writing (%d).", device,
                                                             static_cast<int>(error))));
  return files;
}

std::optional<std::string> read_volume_file(pd::volume_files& files, const std::wstring& path) {
  std::string bytes;
  platform::DWORD e = files.read_file(path, bytes);
  if (missing(e)) return std::nullopt;
  if (e != platform::ERROR_SUCCESS)
    throw std::runtime_error(tessel::to_utf8(tessel::wformat(L"%s cannot be read (%d).", path, static_cast<int>(e))));
  return bytes;
}

void write_volume_file(pd::volume_files& files, const std::wstring& path, const std::string& bytes) {
  std::vector<std::wstring> parts;
  if (!plain_parts(path, parts) || parts.empty()) throw std::runtime_error("Not a file path on a volume.");
  std::wstring folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    folder += L"\\" + parts[i];
    platform::DWORD e = files.create_folder(folder);
    if (e != platform::ERROR_SUCCESS && e != platform::ERROR_ALREADY_EXISTS)
      throw std::runtime_error(
          tessel::to_utf8(tessel::wformat(L"The folder %s cannot be made (%d).", folder, static_cast<int>(e))));
  }
  if (platform::DWORD e = files.write_file(join_parts(parts), bytes))
    throw std::runtime_error(tessel::to_utf8(tessel::wformat(L"%s cannot be written (%d).", path, static_cast<int>(e))));
}

bool remove_volume_file(pd::volume_files& files, const std::wstring& path, platform::DWORD& error) {
  pd::volume_file f;
  error = files.find(path, f);
  if (missing(error)) {
    error = platform::ERROR_SUCCESS;
    return true;
  }
  if (error == platform::ERROR_SUCCESS) error = files.remove(path);
  return error == platform::ERROR_SUCCESS;
}

std::size_t empty_volume_folder(pd::volume_files& files, const std::wstring& folder) {
  std::size_t failed = 0;
  std::vector<std::wstring> folders;
  auto remove_one = [&](const std::wstring& path) {
    if (platform::DWORD e = files.remove(path)) {
      trace_log(1, L"Failed to remove (%s). Error : %d", path.c_str(), static_cast<int>(e));
      ++failed;
    }
  };
  std::function<void(const std::wstring&)> walk = [&](const std::wstring& at) {
    std::vector<pd::volume_file> entries;
    if (files.list(at, entries) != platform::ERROR_SUCCESS) return;
    for (const auto& e : entries) {
      const std::wstring path = child_of(at, e.name);
      const bool link = e.attributes & pd::FILE_ATTRIBUTE_REPARSE_POINT;
      if ((e.attributes & pd::FILE_ATTRIBUTE_DIRECTORY) && !link) {
        walk(path);
        folders.push_back(path);
      } else {
        remove_one(path);  // files, and links as themselves
      }
    }
  };
  walk(folder);
  std::stable_sort(folders.begin(), folders.end(),
                   [](const std::wstring& a, const std::wstring& b) { return a.size() > b.size(); });
  for (const auto& f : folders) remove_one(f);
  return failed;
}

namespace {
bool has_excluded_list(const std::wstring& volume_path);
}  // namespace

void remove_excluded_items(const std::wstring& volume_path) {
  // A volume without a list (or with a file system not written here) is
  // left as it is.
  if (!has_excluded_list(volume_path)) return;
  auto files = open_volume_for_writing(volume_path);
  const std::wstring list_file = L"\\.excluded";
  auto list = read_volume_file(*files, list_file);
  if (!list) return;
  std::wstring root = volume_path;
  while (!root.empty() && root.back() == L'\\') root.pop_back();
  for (const auto& line : tessel::split(tessel::from_utf8(*list), L"\r\n")) {
    auto item = excluded_item_path(line);
    if (!item) {
      trace_log(1, L"The excluded item (%s) is refused: it does not name a path inside the volume.", line.c_str());
      continue;
    }
    // Every part is looked up on the volume itself; a link on the way is
    // never passed through.
    std::vector<std::wstring> parts;
    plain_parts(*item, parts);
    std::wstring at;
    pd::volume_file f;
    bool exists = true, through_link = false;
    for (std::size_t i = 0; i < parts.size() && exists && !through_link; ++i) {
      at += L"\\" + parts[i];
      exists = files->find(at, f) == platform::ERROR_SUCCESS;
      through_link = exists && i + 1 < parts.size() && (f.attributes & pd::FILE_ATTRIBUTE_REPARSE_POINT);
    }
    if (!exists) continue;
    const std::wstring shown = root + *item;
    if (through_link) {
      trace_log(1, L"The excluded item (%s) is refused: it lies behind a link.", shown.c_str());
      continue;
    }
    if ((f.attributes & pd::FILE_ATTRIBUTE_DIRECTORY) && !(f.attributes & pd::FILE_ATTRIBUTE_REPARSE_POINT)) {
      trace_log(2, L"Remove subfolders and files from excluded folder (%s).", shown.c_str());
      empty_volume_folder(*files, *item);
    } else {
      trace_log(2, L"Remove excluded file (%s).", shown.c_str());
      if (platform::DWORD e = files->remove(*item))
        trace_log(1, L"Failed to remove (%s). Error : %d", shown.c_str(), static_cast<int>(e));
    }
  }
  platform::DWORD e = 0;
  if (!remove_volume_file(*files, list_file, e))
    trace_log(1, L"Failed to remove (%s). Error : %d", (root + list_file).c_str(), static_cast<int>(e));
}

namespace {
const wchar_t* const excluded_list = L"\\.excluded";

bool has_excluded_list(const std::wstring& volume_path) {
  platform::DWORD e = 0;
  auto files = pd::volume_files::open(volume_path, e);
  pd::volume_file f;
  return files && files->find(excluded_list, f) == platform::ERROR_SUCCESS;
}
}  // namespace

void write_excluded_list(const std::wstring& volume_path, const std::set<std::wstring>& lines) {
  if (lines.empty() && !has_excluded_list(volume_path)) return;
  auto files = open_volume_for_writing(volume_path);
  platform::DWORD e = 0;
  if (!remove_volume_file(*files, excluded_list, e))
    throw std::runtime_error(tessel::to_utf8(tessel::wformat(L"%s.excluded cannot be removed (%d).", volume_path,
                                                             static_cast<int>(e))));
  if (lines.empty()) return;
  // Each line as a text-mode stream stores "\r\n": CR CR LF.
  std::string bytes;
  for (const auto& line : lines) bytes += tessel::to_utf8(line) + "\r\r\n";
  write_volume_file(*files, excluded_list, bytes);
}

void remove_excluded_list(const std::wstring& volume_path) { write_excluded_list(volume_path, {}); }

}  // namespace client
