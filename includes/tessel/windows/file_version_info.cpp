#include "tessel/windows/file_version_info.hpp"

#include <vector>

#include "platform/errors.hpp"
#include "platform/pe/version_resource.hpp"
#include "platform/utf.hpp"
#include "tessel/common/format.hpp"
#include "tessel/common/trace_log.hpp"

namespace tessel::windows {

namespace {

std::uint32_t get32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

std::wstring query_text(const std::vector<std::uint8_t>& block, const std::wstring& path) {
  const std::uint8_t* value = nullptr;
  platform::UINT length = 0;
  if (!platform::VerQueryValueW(block, path, &value, &length)) return {};
  std::wstring text = platform::utf16le_to_wide(value, 2 * static_cast<std::size_t>(length));
  if (auto nul = text.find(L'\0'); nul != std::wstring::npos) text.erase(nul);
  return text;
}

}  // namespace

file_version_info file_version_info::get_file_version_info(std::wstring path) {
  file_version_info info;
  if (path.empty()) {
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"File path is empty");
    throw_located_error(file_version_info_exception, L"File path is empty.", platform::ERROR_INVALID_PARAMETER);
  }
  platform::DWORD size = platform::GetFileVersionInfoSizeW(path);
  if (size == 0) {
    platform::DWORD error = platform::GetLastError();
    trace_log_located(TRACE_LOG_LEVEL_ERROR, L"Can't get the file version info (%s) [Error: %d]", path, error);
    throw_located_error(file_version_info_exception, wformat(L"Can't get the file version info (%s)", path), error);
  }
  std::vector<std::uint8_t> block;
  platform::GetFileVersionInfoW(path, size, block);

  const std::uint8_t* value = nullptr;
  platform::UINT length = 0;
  if (platform::VerQueryValueW(block, L"\\", &value, &length) && length >= sizeof(platform::VS_FIXEDFILEINFO)) {
    std::uint32_t* fields[] = {&info.file_version_ms,    &info.file_version_ls, &info.product_version_ms,
                               &info.product_version_ls, &info.file_flags_mask, &info.file_flags,
                               &info.file_os,            &info.file_type,       &info.file_subtype,
                               &info.file_date_ms,       &info.file_date_ls};
    for (std::size_t i = 0; i < 11; ++i) *fields[i] = get32(value + 8 + 4 * i);
  }
  if (platform::VerQueryValueW(block, L"\\VarFileInfo\\Translation", &value, &length) && length > 1) {
    info.language = static_cast<std::uint16_t>(value[0] | value[1] << 8);
    if (length >= 4) info.code_page = static_cast<std::uint16_t>(value[2] | value[3] << 8);
    struct {
      const wchar_t* name;
      std::wstring* field;
    } texts[] = {{L"CompanyName", &info.company_name},
                 {L"ProductName", &info.product_name},
                 {L"InternalName", &info.internal_name},
                 {L"LegalCopyright", &info.legal_copyright},
                 {L"OriginalFilename", &info.original_filename}};
    for (const auto& t : texts)
      *t.field = query_text(block, wformat(L"\\StringFileInfo\\%04x%04x\\%s", info.language, info.code_page, t.name));
  }
  return info;
}

}  // namespace tessel::windows
