// A folder on a WebDAV server: one libcurl easy handle bound to a base URL,
// with credentials, an optional proxy, a whole-request time-out and a rate
// limit in bytes per millisecond. Every path is relative to the base URL and
// is sent as it stands ("<base>/<path>"). No operation throws; each answers
// whether the server did what was asked.
//
// The options that webdav::connect sets (user agent, credentials, proxy,
// time-outs, TLS checks) stay on the handle for every later request, and one
// request runs at a time per object. Credentials travel only over https
// unless the caller allows plain http, redirects of a request with
// credentials are followed to https only, and addresses in the log lose
// their user-info.
#pragma once
#include <curl/curl.h>

#include <cstdint>
#include <istream>
#include <list>
#include <memory>
#include <ostream>
#include <set>
#include <sstream>
#include <string>

#include "tessel/windows/critical_section.hpp"
#include "tessel/windows/file_lock.hpp"
#include "tessel/windows/protected_data.hpp"

namespace common {

class webdav {
 public:
  struct item {
    std::string name;  // relative to the listed collection, no final "/"
    bool is_directory = false;
  };
  class lock_ex;

  static std::shared_ptr<webdav> connect(const std::string& url, const std::string& user, const std::string& password,
                                         std::int32_t port, const std::string& proxy_host, std::int32_t proxy_port,
                                         const std::string& proxy_user, const std::string& proxy_password,
                                         std::int32_t timeout, bool verify_tls = true,
                                         bool allow_plain_credentials = false);
  // Why the last connect of the calling thread gave no connection (the text
  // its log line carries), empty after one that gave a connection.
  static std::string connect_failure();
  static CURLcode global_init();

  virtual void set_send_limit(std::int32_t bytes_per_ms);
  virtual ~webdav();
  webdav(const webdav&) = delete;
  webdav& operator=(const webdav&) = delete;

  // MKCOL; true on 201 only.
  virtual bool create_directory(std::string path);
  // DELETE of the collection; true on 204 or 404. An empty path is refused.
  virtual bool remove_directory(std::string path);
  // DELETE; true on 204 or 404.
  virtual bool remove_file(std::string path);
  // Removes every member of the base collection that belongs to the image
  // (is_image_entry). False for an empty name, a failed listing or the first
  // failed removal.
  virtual bool remove_image(std::string image);
  virtual bool remove_files(const std::set<std::string>& paths);
  virtual bool directory_exists(std::string path);
  // HEAD; true on 200 only.
  virtual bool file_exists(std::string path);
  // GET, appended to the stream; true on 200.
  virtual bool read(std::string path, std::ostream& out);
  virtual std::list<std::shared_ptr<item>> list(std::string path);
  // PROPFIND with depth 1; true on 207 with the collection's own entry read.
  virtual bool list_items(std::string path, std::list<std::shared_ptr<item>>& items);
  // PUT of the whole stream from its start; true on 201 or 204.
  virtual bool write(std::string path, std::istream& in);
  virtual bool create_file(std::string path);
  virtual bool is_buffer_free(std::string path);

  // A new connection with the same address, credentials and options (the
  // send limit starts at 0); empty when it cannot connect.
  std::shared_ptr<webdav> clone();

  // The repository calls of the remote repository connection.
  bool write_file(const std::string& name, std::stringstream& in) { return write(name, in); }
  bool read_file(const std::string& name, std::stringstream& out) { return read(name, out); }
  bool exists(const std::string& name) { return file_exists(name); }

  const std::string& url() const { return url_; }

 private:
  webdav();
  // CURLE_OK when the server answers; otherwise failure_ says why.
  CURLcode check_server();
  std::string failure_;
  struct request;
  // Runs one request under the object's lock; the status, or -1 after a
  // libcurl failure (its code in code).
  long perform(const std::string& path, request& r, CURLcode& code);
  // One request without upload: the method, its header list and whether a
  // body is expected, under the object's lock; a libcurl failure is logged
  // (when asked) and gives -1.
  long run(const std::string& path, const char* method, curl_slist* headers, bool nobody, request& r,
           bool log_failure = true);

  curl_slist* depth_infinity_ = nullptr;
  curl_slist* depth_one_ = nullptr;
  CURL* handle_ = nullptr;
  std::string url_;
  tessel::windows::protected_data user_;
  tessel::windows::protected_data password_;
  tessel::windows::critical_section lock_;
  std::int32_t port_ = 0;
  std::int32_t proxy_port_ = 0;
  std::string proxy_host_;
  tessel::windows::protected_data proxy_user_;
  tessel::windows::protected_data proxy_password_;
  std::int32_t timeout_ = 300;
  std::int32_t send_limit_ = 0;
  bool verify_tls_ = true;
  bool allow_plain_credentials_ = false;
};

// The lock of a repository file on the WebDAV server: the collection
// "<path>.lock", granted to whoever creates it, holding the holder's mark
// "<last 12 characters of the owner text>.<unique token>". A holder always
// leaves a mark, so a lock held by a live holder is never taken over; a
// collection found empty after the waiting is taken over by the one waiter
// whose mark is then its only member.
class webdav::lock_ex : public virtual tessel::windows::lock_able_ex, public virtual tessel::windows::lock_able {
 public:
  lock_ex(const std::wstring& path, std::shared_ptr<webdav> connection, const std::string& owner);
  virtual ~lock_ex();
  lock_ex(const lock_ex&) = delete;
  lock_ex& operator=(const lock_ex&) = delete;

  // Waits (one-second pauses) while another holds the lock; raises
  // lock_able::exception on cancel and on time-out. After the first failed
  // attempt a lock whose only mark is this owner's, left by a run of it on
  // this machine that is gone, is taken back at once.
  bool lock() override;
  // Removes the lock collection when this object holds it; true when it
  // holds nothing afterwards.
  bool unlock() override;
  // One attempt, never waits, never takes over.
  bool try_lock() override;

  const std::string& lock_path() const { return lock_path_; }
  const std::string& subitem_path() const { return subitem_path_; }
  bool held() const { return locked_; }

  // One-second pauses before the lock is examined for a stale holder.
  std::int32_t retry_count = 1000;

 private:
  // Makes this object's mark and checks that it is the only member; removes
  // it again when it is not.
  bool claim();
  // Replaces the owner's stale mark (the only member) by this object's.
  bool take_back_stale_mark();

  std::string lock_path_;
  std::shared_ptr<webdav> connection_;
  std::string owner_;
  bool locked_ = false;
  std::string subitem_path_;
  bool subitem_held_ = false;
};

}  // namespace common
