// The invalid_operation a call raises; code -1 when it raised none.
#pragma once
#include "quill_types.h"

namespace client_test {

template <typename F>
cloud::quill::invalid_operation refusal(F&& call) {
  try {
    call();
  } catch (const cloud::quill::invalid_operation& e) {
    return e;
  }
  cloud::quill::invalid_operation none;
  none.code = -1;
  return none;
}

}  // namespace client_test
