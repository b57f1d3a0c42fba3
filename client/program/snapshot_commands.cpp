#include "client/program/snapshot_commands.hpp"

#include <boost/date_time/posix_time/posix_time.hpp>
#include <cwctype>
#include <set>

#include "client/snapshots/vss_snapshot.hpp"
#include "platform/process_env.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/com_init.hpp"
#include "tessel/windows/service.hpp"
#include "tessel/windows/storage/storage.hpp"
#include "platform/host_path.hpp"

namespace client {

namespace {

std::wstring output_folder() { return platform::wide_name(platform::program_folder() / "output"); }

void print_snapshot(std::ostream& out, const vss_snapshot_result& r) {
  out << "creation_time_stamp : " << boost::posix_time::to_simple_string(r.creation_time_stamp) << "\n"
      << "snapshots_count : " << r.snapshots_count << "\n"
      << "snapshot_id : " << r.snapshot_id.to_string() << "\n"
      << "snapshot_set_id : " << r.snapshot_set_id.to_string() << "\n"
      << "original_volume_name : " << tessel::to_utf8(r.original_volume_name) << "\n"
      << "snapshot_device_object : " << tessel::to_utf8(r.snapshot_device_object) << "\n"
      << std::endl;
}

platform::HRESULT delete_and_print(vss_snapshot& vss, const std::wstring& set_id, std::ostream& out) {
  std::int32_t deleted = 0;
  tessel::guid_ left;
  platform::HRESULT hr = vss.delete_snapshot_set(set_id, deleted, left);
  out << "code : " << tessel::to_utf8(tessel::wformat(L"0x%08x", static_cast<std::uint32_t>(hr))) << "\n"
      << "deleted_snapshots : " << deleted << "\n"
      << "non_deleted_snapshot_id : " << left.to_string() << std::endl;
  return hr;
}

}  // namespace

int list_snapshots_command(std::ostream& out) {
  vss_snapshot vss;
  vss.init(output_folder());
  for (const auto& r : vss.query_snapshots()) print_snapshot(out, *r);
  return 0;
}

int delete_snapshot_set_command(const std::wstring& set_id, std::ostream& out) {
  vss_snapshot vss;
  vss.init(output_folder());
  tessel::guid_ set;
  set = set_id;
  return delete_and_print(vss, set.to_wstring(), out) == 0 ? 0 : 1;
}

int erase_snapshots_command(std::ostream& out) {
  try {
    tessel::windows::service::get_service(L"QEMU Guest Agent VSS Provider").stop();
  } catch (const std::exception&) {
  }
  vss_snapshot vss;
  vss.init(output_folder());
  std::set<std::string> sets;
  for (const auto& r : vss.query_snapshots()) {
    sets.insert(r->snapshot_set_id.to_string());
    out << tessel::to_utf8(tessel::wformat(L"Snapshot : volume(%s), snapshot id(%s), snapshot set id(%s), created time(%S) ",
                                           r->original_volume_name.c_str(), r->snapshot_id.to_wstring().c_str(),
                                           r->snapshot_set_id.to_wstring().c_str(),
                                           boost::posix_time::to_simple_string(r->creation_time_stamp).c_str()))
        << std::endl;
  }
  for (const auto& id : sets) {
    delete_and_print(vss, tessel::from_utf8(id), out);
    out << std::endl;
  }
  return 0;
}

bool matches_volume(const std::wstring& designation, const std::wstring& volume_id, const std::wstring& drive_letter) {
  if (!designation.empty() && tessel::iequals(designation, volume_id)) return true;
  if (drive_letter.empty() || designation.empty() || !std::iswalpha(designation[0])) return false;
  if (designation.size() != 1 && (designation.size() < 2 || designation[1] != L':')) return false;
  return std::towlower(designation[0]) == std::towlower(drive_letter[0]);
}

int create_snapshot_command(const std::wstring& designations, std::ostream& out) {
  const auto wanted = tessel::split(designations, L";", 0, true);
  tessel::windows::com_init com;
  auto storage = tessel::windows::storage::storage::get_local();
  if (!storage) return 0;
  std::vector<std::wstring> paths;
  std::set<std::wstring> taken;
  for (const auto& v : storage->get_volumes()) {
    const std::wstring fs = v->file_system();
    if (fs != L"NTFS" && fs != L"ReFS" && fs != L"CSVFS") continue;
    bool named = false;
    for (const auto& d : wanted) named = named || matches_volume(d, v->id(), v->drive_letter());
    if (named && taken.insert(v->id()).second) paths.push_back(v->path());
  }
  if (paths.empty()) {
    out << "Cannot find volume for VSS snapshot taking...." << std::endl;
    return 0;
  }
  vss_snapshot vss;
  vss.init(output_folder());
  for (const auto& r : vss.take_snapshot(paths)) print_snapshot(out, *r);
  return 0;
}

}  // namespace client
