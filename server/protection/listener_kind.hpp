// Which kind of listener the call being served arrived on. The plain
// (unencrypted) image listeners mark their calls through an event handler
// of their own processor; a client job that reports over TLS is answered
// only on the TLS listeners.
#pragma once
#include <thrift/TProcessor.h>

#include "quill_types.h"

namespace server {

// True while this thread serves a call of a plain listener.
bool on_plain_listener();

// Marks each call of the processor it is set on as a plain listener's.
class plain_listener_marker : public apache::thrift::TProcessorEventHandler {
 public:
  void* getContext(const char* fn_name, void* server_context) override;
  void freeContext(void* ctx, const char* fn_name) override;
};

// Whether a push for a job of this creation record may be taken on the
// listener of the current call.
bool accepts_push(const cloud::quill::reading_job_create_detail& detail);

}  // namespace server
