// The version resource of an executable or library file: its fixed version
// numbers and five of its version texts.
#pragma once
#include <cstdint>
#include <string>

#include "tessel/common/exception.hpp"

namespace tessel::windows {

struct file_version_info_exception : exception_base {};

struct file_version_info {
  // VS_FIXEDFILEINFO from dwFileVersionMS to dwFileDateLS; 0 when absent.
  std::uint32_t file_version_ms = 0;
  std::uint32_t file_version_ls = 0;
  std::uint32_t product_version_ms = 0;
  std::uint32_t product_version_ls = 0;
  std::uint32_t file_flags_mask = 0;
  std::uint32_t file_flags = 0;
  std::uint32_t file_os = 0;
  std::uint32_t file_type = 0;
  std::uint32_t file_subtype = 0;
  std::uint32_t file_date_ms = 0;
  std::uint32_t file_date_ls = 0;
  // The first entry of the translation table; 0 when there is none.
  std::uint16_t language = 0;
  std::uint16_t code_page = 0;
  // Texts of that translation's string table; empty when absent.
  std::wstring company_name;
  std::wstring product_name;
  std::wstring internal_name;
  std::wstring original_filename;
  std::wstring legal_copyright;

  // Reads the file's version resource. Raises file_version_info_exception
  // for an empty path (error number 87) and for a file whose version
  // resource cannot be read (the system's error number: 2 for a missing
  // file, 1813 for a file without version resource).
  static file_version_info get_file_version_info(std::wstring path);
};

}  // namespace tessel::windows
