#include "platform/files/file_attributes.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <cerrno>

#include "platform/errors.hpp"
#include "platform/files/file_layer.hpp"
#include "platform/utf.hpp"

namespace platform {

namespace {
constexpr const char* attribute_name = "user.velmor.attributes";
constexpr DWORD kept_in_xattr = file_attribute::hidden | file_attribute::system | file_attribute::archive;
}  // namespace

DWORD GetFileAttributesW(const wchar_t* path) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return INVALID_FILE_ATTRIBUTES;
  }
  if (files::is_volume_path(path)) {
    DWORD attributes = 0;
    if (DWORD e = files::get_attributes(path, attributes)) {
      SetLastError(e);
      return INVALID_FILE_ATTRIBUTES;
    }
    return attributes;
  }
  std::string p = wide_to_utf8(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    set_last_error_from_errno();
    return INVALID_FILE_ATTRIBUTES;
  }
  DWORD attributes = 0;
  unsigned char stored[4] = {};
  if (::getxattr(p.c_str(), attribute_name, stored, sizeof stored) == sizeof stored)
    attributes = (DWORD(stored[0]) | DWORD(stored[1]) << 8 | DWORD(stored[2]) << 16 | DWORD(stored[3]) << 24) &
                 kept_in_xattr;
  if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) attributes |= file_attribute::readonly;
  if (S_ISDIR(st.st_mode)) attributes |= file_attribute::directory;
  struct stat link {};
  if (::lstat(p.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) attributes |= file_attribute::reparse_point;
  return attributes ? attributes : file_attribute::normal;
}

BOOL SetFileAttributesW(const wchar_t* path, DWORD attributes) {
  if (!path) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE_;
  }
  if (files::is_volume_path(path)) {
    if (DWORD e = files::set_attributes(path, attributes)) {
      SetLastError(e);
      return FALSE_;
    }
    return TRUE_;
  }
  std::string p = wide_to_utf8(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) {
    set_last_error_from_errno();
    return FALSE_;
  }
  mode_t mode = st.st_mode & 07777;
  if (attributes & file_attribute::readonly)
    mode &= ~mode_t(S_IWUSR | S_IWGRP | S_IWOTH);
  else if (!(mode & (S_IWUSR | S_IWGRP | S_IWOTH)))
    mode |= S_IWUSR;
  if (::chmod(p.c_str(), mode) != 0) {
    set_last_error_from_errno();
    return FALSE_;
  }
  DWORD kept = attributes & kept_in_xattr;
  if (kept) {
    unsigned char stored[4] = {static_cast<unsigned char>(kept), static_cast<unsigned char>(kept >> 8),
                               static_cast<unsigned char>(kept >> 16), static_cast<unsigned char>(kept >> 24)};
    if (::setxattr(p.c_str(), attribute_name, stored, sizeof stored, 0) != 0) {
      set_last_error_from_errno();
      return FALSE_;
    }
  } else if (::removexattr(p.c_str(), attribute_name) != 0 && errno != ENODATA && errno != ENOTSUP) {
    set_last_error_from_errno();
    return FALSE_;
  }
  return TRUE_;
}

}  // namespace platform
