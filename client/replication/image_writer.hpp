// The writers through which a replication pass reaches a server's image
// intake: `connect_operation` for the job's reports, `image_operation_rw`
// for one disk's image (create or open, write batches, close) plus the same
// reports. Each concrete writer implements both; the factories pick one by
// the job's transport and hand it out connected, or not at all.
#pragma once
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quill_types.h"

namespace client::replication {

// The job's transport settings as the factories read them.
struct connect_parameters {
  std::int32_t transport = 0;  // cloud::quill::transport_type
  std::int32_t https_port = 0;
  std::vector<std::string> server_addresses;
  std::string preferred_address;
  // The intake's RPC port; 0 takes the port table's (20000, or 20001 over TLS).
  std::int32_t rpc_port = 0;
};

class connect_operation {
 public:
  // A connected report writer for the parameters, or empty.
  static std::shared_ptr<connect_operation> connect(const connect_parameters& parameters);

  virtual bool connect() = 0;
  virtual bool update_client_job_detail(const std::string& job_id, const cloud::quill::client_job_detail& detail) = 0;
  virtual bool get_client_job_create_detail(cloud::quill::create_client_job& out, const std::string& job_id) = 0;
  virtual bool update_client_job_processing_journal(const std::string& job_id, const std::string& initial_journal,
                                                    const std::string& cdr_journal) = 0;
  virtual bool update_client_job_complete_journal(const std::string& job_id, const std::string& journal) = 0;
  virtual bool take_checkpoint(const std::string& job_id, const std::string& comment) = 0;

 protected:
  ~connect_operation() = default;
};

class image_operation_rw {
 public:
  // A connected image writer for the parameters, or empty.
  static std::shared_ptr<image_operation_rw> connect(const connect_parameters& parameters);

  explicit image_operation_rw(std::string id = std::string()) : image_id(std::move(id)) {}

  virtual bool connect() = 0;
  virtual bool create(const cloud::quill::create_image_info& image) = 0;
  virtual bool open(const std::set<cloud::quill::connection>& connections, const std::string& base_name,
                    const std::string& name) = 0;
  // True when the call was made and the intake answered non-zero; the answer
  // goes to `result`. out_of_space reaches the caller.
  virtual bool write(std::int64_t start, const std::string& buffer, std::int32_t& result) = 0;
  virtual bool write2(std::int64_t start, const std::string& buffer, std::int32_t number_of_bytes_to_write,
                      bool is_compressed, std::int32_t& result) = 0;
  virtual bool close(bool is_canceled, bool is_checkpoint, const std::string& comment) = 0;
  virtual bool is_buffer_free() = 0;
  virtual bool tag() = 0;
  // A writer of the same kind on the same image, with connections of its own,
  // not yet connected.
  virtual std::shared_ptr<image_operation_rw> clone() = 0;
  // Bytes per millisecond for every later send of the writer; 0 for none.
  virtual void set_send_limit(std::uint32_t) {}
  virtual bool update_client_job_detail(const std::string& job_id, const cloud::quill::client_job_detail& detail) = 0;
  virtual bool get_client_job_create_detail(cloud::quill::create_client_job& out, const std::string& job_id) = 0;
  virtual bool update_client_job_processing_journal(const std::string& job_id, const std::string& initial_journal,
                                                    const std::string& cdr_journal) = 0;
  virtual bool update_client_job_complete_journal(const std::string& job_id, const std::string& journal) = 0;
  virtual bool take_checkpoint(const std::string& job_id, const std::string& comment) = 0;

  std::string image_id;

 protected:
  ~image_operation_rw() = default;
};

using image_operation_rw_ptr = std::shared_ptr<image_operation_rw>;

}  // namespace client::replication
