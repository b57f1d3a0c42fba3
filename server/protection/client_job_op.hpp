// The operations a protection job asks of the source machine's client
// service: connection, snapshots and the client job. The job makes one
// through its maker for each task and drops it afterwards; the
// over-the-wire form speaks the client service directly or through the
// console's relay.
#pragma once
#include <boost/date_time/posix_time/posix_time.hpp>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "quill_types.h"

namespace server {

class client_job_op {
 public:
  virtual ~client_job_op() = default;

  // Connects to the first source address that answers, trying the
  // priority address first; it becomes the address that answered.
  virtual bool initialize(std::string& priority_addr) = 0;
  virtual bool enumerate_disks(std::set<cloud::quill::disk_info>& disks) = 0;
  // Whether the source reaches one of the servers; preferred becomes the
  // server address it reached.
  virtual bool can_connect_to_servers(const std::vector<std::string>& servers, std::int32_t transmit_type,
                                      std::string& preferred) = 0;
  virtual bool get_all_snapshots(std::map<std::string, std::vector<cloud::quill::snapshot>>& sets) = 0;
  virtual bool take_snapshots(std::vector<cloud::quill::snapshot>& snapshots,
                              cloud::quill::take_snapshots_parameters& parameters, bool& waiting) = 0;
  // The source's changed areas with their checksums; waiting carries the
  // source's "still working" answer from one call to the next.
  virtual bool get_disks_changed_areas(cloud::quill::disks_checksums& out,
                                       cloud::quill::get_disks_changed_areas_parameters& parameters, bool& waiting) = 0;
  virtual bool delete_snapshot_set(const std::string& snapshot_set_id,
                                   cloud::quill::delete_snapshot_result& result) = 0;
  virtual bool get_client_job_detail(const std::string& job_id, const boost::posix_time::ptime& since,
                                     cloud::quill::client_job_detail& detail) = 0;
  // Creates the client job; job_id may come back changed, created is the
  // client's creation time in its own clock.
  virtual bool create_client_job(const cloud::quill::create_client_job& job, std::string& job_id,
                                 boost::posix_time::ptime& created) = 0;
  virtual bool remove_client_job(const std::string& job_id) = 0;
  virtual bool interrupt_client_job(const std::string& job_id) = 0;
  virtual bool is_client_job_running(const std::string& job_id) = 0;
  virtual bool is_client_job_existing(const std::string& job_id) = 0;
  // Whether the last call went unanswered: the source could not be reached
  // or the call broke off. Its false (a job "not running", say) then says
  // nothing about the source.
  virtual bool unanswered() const { return false; }
  virtual std::string get_os_name() = 0;
  virtual bool is_cdr_support() = 0;
};

// What a job needs to reach its source: its addresses, the console's
// addresses (for the relay) and whether the relay may be used.
struct source_address {
  std::vector<std::string> addr;
  std::vector<std::string> management;
  bool pass_through_proxy = true;
  // The client service's port (the TLS client port unless a test says
  // otherwise).
  int port = 0;
  // The relay's ports, tried in order (empty: the exchange port then the
  // TLS port, or only the TLS port when the relay is passed through).
  std::vector<int> relay_ports;
  // The session every relayed call carries.
  std::string session;
  // The job's message output and stop test.
  std::function<void(std::int32_t level, const std::string& format, const std::vector<std::string>& arguments,
                     const std::string& why)>
      message;
  std::function<bool()> stopped;
};

using client_job_op_maker = std::function<std::unique_ptr<client_job_op>(const source_address&)>;

// The operations over the wire: direct to the source's client service, or
// through a console host's relay when an address of the source is its
// machine GUID.
std::unique_ptr<client_job_op> make_thrift_client_job_op(const source_address& source);

// True when the text parses as a GUID, with or without braces.
bool is_guid(const std::string& text);
// "a.b.c.d" as a << 48 | b << 32 | c << 16 | d, each number cut to 16 bits.
std::uint64_t version_to_number(const std::string& text);

}  // namespace server
