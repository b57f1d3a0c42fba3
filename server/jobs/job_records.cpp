#include "server/jobs/job_records.hpp"

#include <map>
#include <sstream>

#include "idl/t_serialize_transport.hpp"
#include "platform/durable_file.hpp"
#include "tessel/common/archive.hpp"
#include "tessel/common/exception.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/windows/environment.hpp"
#include "tessel/windows/files.hpp"
#include "platform/host_path.hpp"

namespace server {

namespace quill = cloud::quill;

namespace {

const char* const entry_name = ".txt";

// The entry's text when the bytes are a zip archive holding it.
bool unpack(const std::string& data, std::string& text) {
  std::stringstream stream(data);
  auto archive = tessel::archive::unzip::open(stream);
  if (!archive) return false;
  // The entry goes through a temporary file of its own, removed at once.
  std::wstring temp = tessel::windows::get_temp_file_name(L"tmp", tessel::windows::get_temp_folder());
  bool ok = !temp.empty() && archive->extract(entry_name, tessel::to_utf8(temp)) &&
            tessel::windows::read_binary_file(temp, text);
  if (!temp.empty()) {
    std::error_code ec;
    std::filesystem::remove(platform::host_path(temp), ec);
  }
  if (!ok) text = data;  // decoded as it stands, and refused there
  return true;
}

}  // namespace

quill::create_job_detail create_job_detail_from_string(const std::string& text) {
  return deserialize_from_string<quill::create_job_detail>(text);
}

quill::script_job_create_detail script_job_create_detail_from_string(const std::string& text) {
  return deserialize_from_string<quill::script_job_create_detail>(text);
}

quill::writing_job_create_detail writing_job_create_detail_from_string(const std::string& text) {
  return deserialize_from_string<quill::writing_job_create_detail>(text);
}

std::string disks_checksums_to_string(const quill::disks_checksums& checksums) {
  std::string text = serialize_to_string(checksums);
  std::stringstream stream;
  {
    auto z = tessel::archive::zip::create(stream);
    if (!z || !z->add_data(entry_name, text) || !z->close()) return text;
  }
  return stream.str();
}

bool disks_checksums_to_file(const quill::disks_checksums& checksums, const std::wstring& path) {
  std::string packed = disks_checksums_to_string(checksums);
  if (packed.size() < 2 || packed.compare(0, 2, "PK") != 0) return false;
  return platform::replace_file_contents(platform::host_path(path), packed);
}

quill::disks_checksums disks_checksums_from_string(const std::string& data, bool* was_packed) {
  std::string text;
  if (unpack(data, text)) {
    if (was_packed) *was_packed = true;
    return deserialize_from_string<quill::disks_checksums>(text);
  }
  return deserialize_from_string<quill::disks_checksums>(data);
}

quill::disks_checksums read_disks_checksums(const std::wstring& path) {
  std::string data;
  if (!tessel::windows::read_binary_file(path, data))
    throw std::runtime_error("cannot read " + tessel::to_utf8(path));
  return disks_checksums_from_string(data);
}

void keep_confirmed_checksums(quill::disks_checksums& own, const quill::disks_checksums& other) {
  for (auto& [disk, list] : own.checksums) {
    std::map<std::int64_t, const quill::data_checksum*> by_start;
    auto it = other.checksums.find(disk);
    if (it != other.checksums.end())
      for (const auto& entry : it->second) by_start.emplace(entry.start, &entry);
    for (auto& entry : list) {
      auto found = by_start.find(entry.start);
      bool confirmed = found != by_start.end() && found->second->length == entry.length &&
                       found->second->checksum == entry.checksum;
      if (!confirmed) entry.checksum.clear();
    }
  }
}

}  // namespace server
