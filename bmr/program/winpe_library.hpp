// The Windows PE library "wpeutil" as start-up and the GUI thread use it:
// loaded when the object is made (absent outside Windows PE), the network
// start and the language of the environment through its entry points.
#pragma once
#include <memory>

#include "platform/wpe/wpe_library.hpp"

namespace bmr {

// The native processor is AMD64 or IA-64.
bool is_64bit_system();

// "en-US;en-US", "ZH-TW;en-US", "ZH-CN;en-US" for the language index 0, 1
// and 2; null for any other.
const wchar_t* winpe_language_text(int language_index);

class winpe_library {
 public:
  winpe_library();
  bool loaded() const { return module_ != nullptr; }
  // "InitializeNetworkW" when the library exports it, else null.
  platform::wpe::entry_point initialize_network_entry() const;
  // "SetMuiLanguageW" with the index's text, only on a 64-bit system with
  // the library loaded and exporting it; false when nothing was called.
  bool set_language(int language_index) const;

 private:
  std::shared_ptr<platform::wpe::module> module_;
};

}  // namespace bmr
