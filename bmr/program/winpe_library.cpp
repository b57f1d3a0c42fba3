#include "bmr/program/winpe_library.hpp"

#include "platform/host/host_profile.hpp"

namespace bmr {

bool is_64bit_system() {
  platform::SYSTEM_INFO info{};
  platform::GetNativeSystemInfo(info);
  return info.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_AMD64 ||
         info.wProcessorArchitecture == platform::PROCESSOR_ARCHITECTURE_IA64;
}

const wchar_t* winpe_language_text(int language_index) {
  switch (language_index) {
    case 0: return L"en-US;en-US";
    case 1: return L"ZH-TW;en-US";
    case 2: return L"ZH-CN;en-US";
    default: return nullptr;
  }
}

winpe_library::winpe_library() : module_(platform::wpe::load_library(L"wpeutil")) {}

platform::wpe::entry_point winpe_library::initialize_network_entry() const {
  return module_ ? platform::wpe::get_proc_address(*module_, "InitializeNetworkW") : nullptr;
}

bool winpe_library::set_language(int language_index) const {
  if (!module_ || !is_64bit_system()) return false;
  auto entry = platform::wpe::get_proc_address(*module_, "SetMuiLanguageW");
  const wchar_t* text = winpe_language_text(language_index);
  if (!entry || !text) return false;
  entry(nullptr, nullptr, text, 0);
  return true;
}

}  // namespace bmr
