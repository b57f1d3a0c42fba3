// The repository on another machine: a WebDAV folder or another server's
// image intake, reached through a pool of connections of type T so that
// several job threads can use one repository object at once.
//
// Each operation borrows one pooled connection for its whole length (lowest
// free index first; a caller finding none waits in 10-second slices), and
// gives it back on every way out. Writes wait while a remote intake reports
// its buffer full. Operations a remote store does not offer answer false.
#pragma once
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/webdav/webdav.hpp"
#include "server/image_store/repository/connection_op.hpp"
#include "server/image_store/repository/thrift_connection_op.hpp"

namespace server {

template <class T, class Lock>
class remote_connection_op : public virtual connection_op {
 public:
  using connection_type = T;  // a shared pointer to the connection class

  // Entries are clones of the prototype: pool_size of them, 4 when the size
  // is not positive. A clone that cannot be opened is left out.
  remote_connection_op(const cloud::quill::connection& settings, T prototype, std::int32_t pool_size);
  ~remote_connection_op() override = default;

  // The lease of one pooled connection; empty when the pool has none.
  class connect {
   public:
    explicit connect(remote_connection_op& owner);
    virtual ~connect();
    connect(const connect&) = delete;
    connect& operator=(const connect&) = delete;
    explicit operator bool() const { return static_cast<bool>(connection); }
    T connection;

   private:
    remote_connection_op& pool_;
    int index_ = -1;
  };

  bool remove_files(const std::set<std::string>& names) override;
  bool create_folder(const std::wstring&) override { return false; }
  bool remove_file(const std::wstring& path) override;
  bool remove_image(const std::wstring& name) override;
  bool exists(const std::wstring& path) override;
  bool read_file(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                 const std::shared_ptr<connection_op>& replica) override {
    return read_record(path, record, bytes, replica);
  }
  bool read_file(const std::wstring& path, std::stringstream& out) override;
  bool read_file(const std::wstring&, std::ifstream&) override { return false; }
  bool write_file(const std::wstring& path, data_block& block) override;
  bool write_file(const std::wstring& path, std::istream& in) override;
  bool write_file(const std::wstring& path, image_block& block) override;
  bool write_file(const std::wstring& path, imagex_base& record) override;
  std::wstring root() override { return {}; }
  std::shared_ptr<tessel::windows::lock_able_ex> get_lock(const std::wstring& path,
                                                          const std::string& owner) override;
  bool is_buffer_free() override;
  bool is_buffer_free(const std::wstring& path) override;
  bool is_remote() override { return true; }
  std::shared_ptr<connection_op> clone() override;
  void set_send_limit(std::uint32_t limit) override;

  // Entries in the pool (those that could be opened).
  std::size_t pool_size() const;
  bool buffer_full() const { return buffer_full_.load(); }
  // The name a repository path travels under.
  static std::string name_of(const std::wstring& path);

 private:
  struct entry {
    bool available = true;
    T connection;
    // A send limit set while the connection was lent: applied when it is
    // given back, never under the thread that uses it.
    std::optional<std::uint32_t> pending_limit;
  };
  // The write loop: waits while the remote buffer is full, writes, and
  // waits again after out_of_space until the write returns or the work stops.
  bool write_loop(const std::wstring& path, std::stringstream& data);
  std::wstring class_name(const wchar_t* operation) const;

  mutable std::mutex mutex_;
  std::condition_variable available_;
  T prototype_;
  std::vector<entry> entries_;
  std::atomic<bool> buffer_full_{false};
};

// The two kinds of remote repository.
using webdav_connection_op = remote_connection_op<std::shared_ptr<common::webdav>, common::webdav::lock_ex>;
using intake_connection_op = remote_connection_op<std::shared_ptr<thrift_connection_op>, thrift_lock>;

}  // namespace server
