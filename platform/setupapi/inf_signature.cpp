#include "platform/setupapi/inf_signature.hpp"

#include <cstdlib>
#include <vector>

#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/process_env.hpp"
#include "platform/utf.hpp"

namespace platform {
namespace {

struct verdict_line {
  std::string path, verdict, signer, score;
};

std::filesystem::path verdicts_file() { return machine_root() / "setupapi" / "inf_signatures"; }

std::vector<verdict_line> read_verdicts() {
  std::vector<verdict_line> lines;
  std::string bytes;
  if (read_whole_file(verdicts_file(), bytes) != 0) return lines;
  std::size_t start = 0;
  while (start < bytes.size()) {
    auto end = bytes.find('\n', start);
    if (end == std::string::npos) end = bytes.size();
    std::string line = bytes.substr(start, end - start);
    start = end + 1;
    verdict_line v;
    std::string* fields[] = {&v.path, &v.verdict, &v.signer, &v.score};
    std::size_t at = 0, field = 0;
    while (field < 4) {
      auto tab = line.find('\t', at);
      *fields[field++] = line.substr(at, tab == std::string::npos ? std::string::npos : tab - at);
      if (tab == std::string::npos) break;
      at = tab + 1;
    }
    if (field == 4) lines.push_back(v);
  }
  return lines;
}

std::string normal_path(const std::wstring& path) {
  std::error_code ec;
  auto p = std::filesystem::absolute(std::filesystem::path(wide_to_utf8(path)), ec).lexically_normal();
  return ec ? wide_to_utf8(path) : p.string();
}

void copy_text(char16_t* target, std::size_t capacity, const std::wstring& text) {
  auto u = wide_to_utf16(text);
  std::size_t n = std::min(u.size(), capacity - 1);
  for (std::size_t i = 0; i < n; ++i) target[i] = u[i];
  target[n] = 0;
}

}  // namespace

BOOL SetupVerifyInfFileW(const wchar_t* inf_path, const SP_ALTPLATFORM_INFO_V2* platform_info,
                         SP_INF_SIGNER_INFO_V2_W* signer_info) {
  if (inf_path == nullptr || signer_info == nullptr || signer_info->cbSize != sizeof(SP_INF_SIGNER_INFO_V2_W) ||
      (platform_info != nullptr && platform_info->cbSize != sizeof(SP_ALTPLATFORM_INFO_V2))) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (!entry_exists(std::filesystem::path(wide_to_utf8(inf_path)))) {
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
  }
  std::string key = normal_path(inf_path);
  for (const auto& v : read_verdicts()) {
    if (v.path != key) continue;
    DWORD verdict = static_cast<DWORD>(std::strtoul(v.verdict.c_str(), nullptr, 0));
    copy_text(signer_info->DigitalSigner, 260, utf8_to_wide(v.signer));
    signer_info->SignerScore = static_cast<DWORD>(std::strtoul(v.score.c_str(), nullptr, 0));
    if (verdict == 0) {
      SetLastError(ERROR_SUCCESS);
      return 1;
    }
    SetLastError(verdict);
    return 0;
  }
  SetLastError(ERROR_NO_CATALOG_FOR_OEM_INF);
  return 0;
}

bool set_inf_signature(const std::wstring& inf_path, DWORD verdict, const std::wstring& signer, DWORD score) {
  std::string key = normal_path(inf_path);
  std::string signer8 = wide_to_utf8(signer);
  if (key.find_first_of("\t\n") != std::string::npos || signer8.find_first_of("\t\n") != std::string::npos)
    return false;
  std::string out;
  for (const auto& v : read_verdicts())
    if (v.path != key) out += v.path + "\t" + v.verdict + "\t" + v.signer + "\t" + v.score + "\n";
  char number[32];
  std::snprintf(number, sizeof number, "0x%08X\t", verdict);
  out += key + "\t" + number + signer8;
  std::snprintf(number, sizeof number, "\t0x%08X\n", score);
  out += number;
  std::error_code ec;
  std::filesystem::create_directories(verdicts_file().parent_path(), ec);
  return replace_file_contents(verdicts_file(), out);
}

}  // namespace platform
