// What the cloud connector tests share: a platform stand-in process with its
// state folder and control listener, the trace log captured into a file, the
// plain-http opt-in, a disk of the machine's table found by the serial of a
// disk identity text, and a network namespace of the test's own for the
// stand-ins that take the platforms' fixed ports.
#pragma once
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "peers/test_certificates.hpp"
#include "platform/disks/disk_table.hpp"
#include "program_process.hpp"
#include "test_support.hpp"

namespace cloud_test {

class stand_in {
 public:
  // The peer script of the cloud peers folder with the state folder and the
  // extra arguments, then the certificate and key when tls is given.
  stand_in(const std::string& script, const std::vector<std::string>& extra,
           const velmor_test::peers::certificate_files* tls);
  bool up() const { return peer_.port != 0 && control_ != 0; }
  int port() const { return peer_.port; }
  bool tls() const { return tls_; }
  std::filesystem::path state() const { return state_.path(); }

  // A POST to the control listener; its answer.
  std::string control(const std::string& path, const std::string& body = "{}");
  void fault(const std::string& rules) { control("/faults", rules); }
  struct request {
    std::string method, path, body;
    std::vector<std::pair<std::string, std::string>> headers;
    int status = 0;  // the answer's, 0 while unanswered
  };
  // Every request recorded, in order.
  std::vector<request> requests();
  int count(const std::string& method, const std::string& path_part);

 private:
  velmor_test::temp_dir state_{"cloudstate"};
  velmor_test::port_peer peer_;
  bool tls_;
  int control_ = 0;
};

// The value of the first header of that name, "<none>" when there is none.
std::string header(const stand_in::request& r, const std::string& name);

// The trace log (level 5) in a file while the object lives.
class captured_log {
 public:
  explicit captured_log(const std::filesystem::path& file);
  ~captured_log();
  std::string text() const { return velmor_test::read_file(file_); }

 private:
  std::filesystem::path file_;
  std::wstring old_;
  int level_;
};

// The DWORD "AllowPlainCloudCredentials" under Software\Orvane.
void set_plain_opt_in(bool on);

// A disk of the machine's table by the serial of a disk identity text.
std::optional<platform::disks::disk_entry> disk_of(const std::string& identity);
std::wstring drive(const platform::disks::disk_entry& d);

}  // namespace cloud_test
