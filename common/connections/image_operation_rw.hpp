// The writer through which the server's reading jobs store an image in the
// server's own image intake: shaped like the intake service, it forwards each
// operation in the same process to the handler that serves the intake, and
// keeps the image identifier between calls.
//
// One writer per image, made by create or open and cloned for each worker
// thread. Exceptions of the intake (invalid_operation, out_of_space) pass to
// the caller unchanged; the writer catches nothing.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "image_operation_service.h"
#include "server_service.h"

namespace cloud::quill {

// What an image is created with: the intake's record, then the way the
// image data travels and the port it travels to (the console's HTTPS port
// when the data goes through it).
struct create_image_parameters : create_image_info {
  create_image_parameters() = default;
  create_image_parameters(const create_image_info& info) : create_image_info(info) {}  // NOLINT: a plain record
  ::cloud::quill::transport_type::type transport_type = ::cloud::quill::transport_type::RPC;
  std::int32_t port = 443;
};

class image_operation_rw {
 public:
  virtual ~image_operation_rw() = default;

  // A writer on a new image, or empty when the intake answers no identifier.
  // The writer (and its clones) keeps the transport and the port of the
  // parameters.
  static std::shared_ptr<image_operation_rw> create(image_operation_serviceIf* intake,
                                                    const create_image_parameters& parameters);
  // A writer on an existing image, or empty when the intake answers no
  // identifier.
  static std::shared_ptr<image_operation_rw> open(image_operation_serviceIf* intake,
                                                  const std::set<connection>& connections,
                                                  const std::string& base_name, const std::string& name);

  virtual bool create(const create_image_info& info) = 0;
  virtual bool open(const std::set<connection>& connections, const std::string& base_name,
                    const std::string& name) = 0;
  virtual bool write(std::int64_t start, const std::string& buffer, std::int32_t& result) = 0;
  virtual bool write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes_to_write,
                      bool is_compressed, std::int32_t& result) = 0;
  virtual bool close(bool is_canceled, bool is_checkpoint) = 0;
  virtual bool is_buffer_free() = 0;
  virtual bool tag() = 0;
  virtual std::shared_ptr<image_operation_rw> clone() = 0;
  virtual void set_send_limit(std::int32_t limit) = 0;
  virtual bool update_client_job_detail(const std::string& job_id, const client_job_detail& detail) = 0;

  std::string image_id;
  // How the image's data travels: as created (RPC and 443 for an image
  // opened again).
  transport_type::type transport = transport_type::RPC;
  std::int32_t port = 443;
};

class image_operation_service_rw : public virtual image_operation_rw {
 public:
  // The intake is not owned and outlives every writer.
  explicit image_operation_service_rw(image_operation_serviceIf* intake) : intake(intake) {}

  bool create(const create_image_info& info) override;
  bool open(const std::set<connection>& connections, const std::string& base_name, const std::string& name) override;
  bool write(std::int64_t start, const std::string& buffer, std::int32_t& result) override;
  bool write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes_to_write, bool is_compressed,
              std::int32_t& result) override;
  bool close(bool is_canceled, bool is_checkpoint) override;
  bool is_buffer_free() override;
  bool tag() override;
  std::shared_ptr<image_operation_rw> clone() override;
  // The writer sends nothing over a network: no effect.
  void set_send_limit(std::int32_t) override {}
  bool update_client_job_detail(const std::string& job_id, const client_job_detail& detail) override;

  image_operation_serviceIf* intake;
};

// True as soon as the handler's test_connection passes for one record, in
// the set's order; false for an empty set or when none passes.
bool test_connections(server_serviceIf* handler, const std::set<connection>& connections);

}  // namespace cloud::quill
