// The image writer over Thrift RPC on TCP or TLS: one connection per
// candidate address; the first that opens stays the writer's for its life.
#pragma once
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "client/replication/intake_writer.hpp"
#include "common/connections/service_op.hpp"
#include "quill_constants.h"
#include "tessel/windows/critical_section.hpp"

namespace client::replication {

class image_operation_rpc_rw : public intake_writer {
 public:
  using connection = cloud::quill::thrift_connect<cloud::quill::image_operation_serviceClient>;

  // Opens nothing. A port of 0 takes the port table's.
  image_operation_rpc_rw(const std::vector<std::string>& addresses, bool tls, const std::string& image_id,
                         std::int32_t port = 0);
  ~image_operation_rpc_rw();

  // close3 in up to three attempts, one second apart.
  bool close(bool is_canceled, bool is_checkpoint, const std::string& comment) override;
  std::shared_ptr<image_operation_rw> clone() override;
  void set_send_limit(std::uint32_t limit) override;

  // The address the writer settled on; empty before.
  std::string current_address() const;

 protected:
  bool run(const wchar_t* name, bool report, int passes, const std::function<bool(client_type&)>& call) override;
  bool keeps_open_on_unknown_create_detail() const override { return true; }

 private:
  bool open_connection(connection& c);
  // The current connection, opened; null when none opens.
  connection* acquire();

  std::list<std::shared_ptr<connection>> connections_;
  std::shared_ptr<connection> current_;
  bool tls_;
  std::vector<std::string> addresses_;
  std::int32_t port_;
  std::wstring certificate_folder_;
  std::uint32_t send_limit_ = 0;
  tessel::windows::critical_section report_lock_;
};

}  // namespace client::replication
