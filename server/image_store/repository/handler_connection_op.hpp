// The repository of this server's own image intake, reached without the
// network: every operation goes to the intake handler of the same process,
// which resolves the image a file belongs to and serialises the work on it.
#pragma once
#include "server/image_store/repository/connection_op.hpp"

namespace server {

class handler_connection_op : public virtual connection_op {
 public:
  // The handler is not owned; it lives as long as the server runs.
  explicit handler_connection_op(image_operation_service_handler* handler);

  bool remove_files(const std::set<std::string>& names) override;
  bool create_folder(const std::wstring&) override { return false; }
  bool remove_file(const std::wstring& path) override;
  bool remove_image(const std::wstring& name) override;
  bool exists(const std::wstring& path) override;
  // Without a replica, and with the intake's repository a local folder, the
  // record loads from the file itself as a local folder's does (files are
  // replaced whole, so an open file reads as it was written), with no copy
  // of the file in memory first.
  bool read_file(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                 const std::shared_ptr<connection_op>& replica) override;
  bool read_file(const std::wstring& path, std::stringstream& out) override;
  bool read_file(const std::wstring& path, std::ifstream& in) override;
  bool write_file(const std::wstring& path, data_block& block) override;
  bool write_file(const std::wstring& path, std::istream& in) override;
  bool write_file(const std::wstring& path, image_block& block) override;
  bool write_file(const std::wstring& path, imagex_base& record) override;
  std::wstring root() override { return {}; }
  // Always granted at once: the handler keeps writers of one image apart.
  std::shared_ptr<tessel::windows::lock_able_ex> get_lock(const std::wstring& path,
                                                          const std::string& owner) override;
  bool is_buffer_free() override { return true; }
  bool is_buffer_free(const std::wstring& path) override;
  bool is_remote() override { return false; }
  std::shared_ptr<connection_op> clone() override;

  image_operation_service_handler* handler() const { return handler_; }

 private:
  // Writes, and after out_of_space pauses 5 seconds and asks the intake
  // again until its buffer is free (then writes again) or the work stops.
  bool write_loop(const std::wstring& path, std::istream& in);

  image_operation_service_handler* handler_;
};

// A lock that is always granted at once.
class null_lock : public virtual tessel::windows::lock_able_ex, public virtual tessel::windows::lock_able {
 public:
  virtual ~null_lock() = default;
  bool lock() override { return true; }
  bool unlock() override { return true; }
  bool try_lock() override { return true; }
};

}  // namespace server
