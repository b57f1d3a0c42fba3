#include "platform/host/volumes.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <openssl/evp.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/errors.hpp"
#include "platform/utf.hpp"

namespace platform {

std::string unescape_mount_field(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isdigit(static_cast<unsigned char>(s[i + 2])) && std::isdigit(static_cast<unsigned char>(s[i + 3]))) {
      out.push_back(static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}


namespace {

struct mount {
  std::string point;  // without a trailing "/" (except the root)
  unsigned major = 0, minor = 0;
  std::string type, source;
};

bool read_mounts(std::vector<mount>& mounts) {
  std::ifstream f("/proc/self/mountinfo");
  if (!f) return false;
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream s(line);
    std::string id, parent, dev, root, point, field;
    if (!(s >> id >> parent >> dev >> root >> point)) continue;
    while (s >> field && field != "-") {
    }
    mount m;
    m.point = unescape_mount_field(point);
    if (std::sscanf(dev.c_str(), "%u:%u", &m.major, &m.minor) != 2) continue;
    s >> m.type >> m.source;
    m.source = unescape_mount_field(m.source);
    mounts.push_back(std::move(m));
  }
  return true;
}

bool contains(const std::string& point, const std::string& path) {
  if (point == "/") return true;
  return path.compare(0, point.size(), point) == 0 && (path.size() == point.size() || path[point.size()] == '/');
}

bool is_guid_text(const std::string& s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < 36; ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !std::isxdigit(static_cast<unsigned char>(s[i]))) return false;
  }
  return true;
}

std::string uuid_of_device(unsigned major, unsigned minor) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/dev/disk/by-uuid", ec)) {
    struct stat st;
    if (::stat(e.path().c_str(), &st) == 0 && S_ISBLK(st.st_mode) && ::major(st.st_rdev) == major &&
        ::minor(st.st_rdev) == minor) {
      std::string name = e.path().filename().string();
      if (is_guid_text(name)) {
        for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return name;
      }
    }
  }
  return {};
}

// A name-based GUID (SHA-1, version 5) of the mount's identity.
std::string derived_guid(const mount& m) {
  std::string name = "velmor-volume:" + std::to_string(m.major) + ":" + std::to_string(m.minor) + ":" + m.type + ":" + m.source;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(name.data(), name.size(), digest, &length, EVP_sha1(), nullptr);
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}

}  // namespace

bool GetVolumePathNameW(const std::wstring& path, std::wstring& volume_path) {
  if (path.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  std::error_code ec;
  std::filesystem::path p = std::filesystem::weakly_canonical(std::filesystem::absolute(wide_to_utf8(path), ec), ec);
  if (ec) {
    SetLastError(win32_from_errno(ec.value()));
    return false;
  }
  std::string text = p.lexically_normal().string();
  if (text.size() > 1 && text.back() == '/') text.pop_back();
  std::vector<mount> mounts;
  if (!read_mounts(mounts)) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  std::string best = "/";
  for (const auto& m : mounts)
    if (contains(m.point, text) && m.point.size() > best.size()) best = m.point;
  volume_path = utf8_to_wide(best == "/" ? best : best + "/");
  return true;
}

bool GetVolumeNameForVolumeMountPointW(const std::wstring& mount_point, std::wstring& volume_name) {
  if (mount_point.empty() || mount_point.back() != L'/') {
    SetLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string point = wide_to_utf8(mount_point);
  if (point.size() > 1) point.pop_back();
  std::error_code ec;
  if (!std::filesystem::exists(point, ec)) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return false;
  }
  std::vector<mount> mounts;
  if (!read_mounts(mounts)) {
    SetLastError(ERROR_GEN_FAILURE);
    return false;
  }
  const mount* found = nullptr;
  for (const auto& m : mounts)
    if (m.point == point) found = &m;  // a later mount hides an earlier one
  if (!found) {
    SetLastError(ERROR_NOT_A_REPARSE_POINT);
    return false;
  }
  std::string guid = uuid_of_device(found->major, found->minor);
  if (guid.empty()) guid = derived_guid(*found);
  volume_name = L"\\\\?\\Volume{" + utf8_to_wide(guid) + L"}\\";
  return true;
}

}  // namespace platform
