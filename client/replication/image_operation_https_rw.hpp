// The image writer over HTTPS: each call to the intake is one POST to
// "/service" of the server. The connection picks its address itself (the
// writer's host first, then the candidates in order) and keeps it.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "client/replication/intake_writer.hpp"
#include "common/connections/mgmt_op.hpp"
#include "image_operation_service.h"
#include "tessel/windows/critical_section.hpp"

namespace client::replication {

// The HTTPS connection of the image intake.
class http_image_op : public cloud::quill::http_op_base<cloud::quill::image_operation_serviceClient> {
 public:
  http_image_op(const std::vector<std::string>& addresses, std::string& host, std::int32_t port);
  // Also hands the limit to the transport in use.
  void set_send_limit(std::int32_t limit) override;
};

class image_operation_https_rw : public intake_writer {
 public:
  // Opens nothing.
  image_operation_https_rw(const std::vector<std::string>& addresses, const std::string& host, std::int32_t port,
                           const std::string& image_id);
  ~image_operation_https_rw();

  // One attempt: close3 with the comment for a checkpoint, else close2.
  bool close(bool is_canceled, bool is_checkpoint, const std::string& comment) override;
  std::shared_ptr<image_operation_rw> clone() override;
  void set_send_limit(std::uint32_t limit) override;

  const std::string& current_host() const { return host_; }

 protected:
  bool run(const wchar_t* name, bool report, int passes, const std::function<bool(client_type&)>& call) override;
  bool keeps_open_on_unknown_create_detail() const override { return false; }

 private:
  client_type* acquire();

  std::string host_;
  std::vector<std::string> addresses_;
  std::int32_t port_;
  http_image_op connection_;
  tessel::windows::critical_section report_lock_;
};

}  // namespace client::replication
