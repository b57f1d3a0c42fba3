// COM initialisation of the calling thread for as long as a holder lives.
#pragma once
#include "platform/com/com_base.hpp"

namespace tessel::windows {

class com_init {
 public:
  // Initialises COM (multithreaded, else in a single-threaded apartment);
  // the holder undoes only an initialisation that returned exactly S_OK.
  com_init() : initialized(initialize() == platform::S_OK) {}
  ~com_init() {
    if (initialized) platform::CoUninitialize();
  }
  com_init(const com_init&) = delete;
  com_init& operator=(const com_init&) = delete;

  // CoInitializeEx multithreaded; when that fails (the thread belongs to a
  // single-threaded apartment), apartment-threaded. The result of the last
  // attempt.
  static platform::HRESULT initialize();

  bool initialized;
};

}  // namespace tessel::windows
