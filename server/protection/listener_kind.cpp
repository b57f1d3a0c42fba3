#include "server/protection/listener_kind.hpp"

namespace server {

namespace {
thread_local bool plain_call = false;
}  // namespace

bool on_plain_listener() { return plain_call; }

void* plain_listener_marker::getContext(const char*, void*) {
  plain_call = true;
  return nullptr;
}

void plain_listener_marker::freeContext(void*, const char*) { plain_call = false; }

bool accepts_push(const cloud::quill::reading_job_create_detail& detail) {
  return !(on_plain_listener() && detail.transmit_type == cloud::quill::transport_type::RPC_SSL);
}

}  // namespace server
