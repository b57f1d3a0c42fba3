// The job states the protection kinds test and set, and the error mark.
#pragma once
#include <cstdint>

#include "quill_types.h"

namespace server::job_states {

namespace quill = cloud::quill;
constexpr std::int32_t st_none = quill::job_state::job_state_none;
constexpr std::int32_t st_initialed = quill::job_state::job_state_initialed;
constexpr std::int32_t st_replicating = quill::job_state::job_state_replicating;
constexpr std::int32_t st_replicated = quill::job_state::job_state_replicated;
constexpr std::int32_t st_sche_completed = quill::job_state::job_state_sche_completed;
constexpr std::int32_t st_finished = quill::job_state::job_state_finished;
constexpr std::int32_t st_discard = quill::job_state::job_state_discard;

}  // namespace server::job_states
