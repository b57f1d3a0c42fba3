// The repository that is a folder of this machine: every repository path is
// confined below the root (no absolute or drive path, no ".." component), a
// new file is written in place and flushed, an existing one is replaced
// through "<path>.tmp" (records keep "<path>.bk" until the new file is on
// disk), and nothing is reported written before it and its folder entry are
// durable. Locks are lock folders ("<path>.lock"). No link below the root
// is followed: a path through a link, to a link or to anything but a plain
// file or a folder is refused. What it creates is its owner's alone.
#pragma once
#include <filesystem>

#include "server/image_store/repository/connection_op.hpp"

namespace server {

class local_connection_op : public virtual connection_op {
 public:
  local_connection_op(const cloud::quill::connection& settings, std::wstring root);

  bool remove_files(const std::set<std::string>& names) override;
  bool create_folder(const std::wstring& path) override;
  bool remove_file(const std::wstring& path) override;
  bool remove_image(const std::wstring& name) override;
  bool exists(const std::wstring& path) override;
  bool read_file(const std::wstring& path, imagex_base& record, std::int32_t& bytes,
                 const std::shared_ptr<connection_op>& replica) override;
  bool read_file(const std::wstring& path, std::stringstream& out) override;
  bool read_file(const std::wstring& path, std::ifstream& in) override;
  bool write_file(const std::wstring& path, data_block& block) override;
  bool write_file(const std::wstring& path, std::istream& in) override;
  bool write_file(const std::wstring& path, image_block& block) override;
  bool write_file(const std::wstring& path, imagex_base& record) override;
  std::unique_ptr<staged_file> stage_file(const std::wstring& path, std::string bytes) override;
  std::unique_ptr<staged_block> stage_block(const std::wstring& near, image_block& block) override;
  std::unique_ptr<growing_block> grow_block(const std::wstring& near) override;
  std::wstring root() override { return root_; }
  std::shared_ptr<tessel::windows::lock_able_ex> get_lock(const std::wstring& path,
                                                          const std::string& owner) override;
  bool is_buffer_free() override;
  bool is_buffer_free(const std::wstring& path) override;
  bool is_remote() override { return false; }
  std::shared_ptr<connection_op> clone() override;

  // Removes, in folder and its subfolders, every entry of the image: the
  // name followed by one of the separators the image store puts behind an
  // image name ("-", "."), and the entry named exactly like the image.
  virtual bool remove_image(const std::filesystem::path& folder, const std::wstring& name);

  // Bytes that must stay available on the root's volume.
  std::uint64_t min_free_space() const { return min_free_space_; }
  void set_min_free_space(std::uint64_t bytes) { min_free_space_ = bytes; }

  // The full path of a repository path, or empty when the path would leave
  // the root (absolute, drive-qualified, a ".." component, a NUL).
  std::filesystem::path full_path(const std::wstring& path) const;

  // Opens a repository path beneath the root following no link in any
  // component (flags as open(2)); -1 with errno when it cannot be opened so.
  int open_beneath(const std::wstring& path, int flags) const;
  // Whether the path may be written, replaced, removed or locked: every
  // folder on the way is a folder of the root reached without a link, and
  // the entry itself, when there, is a folder or a plain file of no other
  // name.
  bool entry_allowed(const std::wstring& path) const;
  // Whether a file opened beneath the root at the path is a plain file of
  // the repository alone (or a folder): a plain file with a second name
  // elsewhere is refused.
  bool opened_file_allowed(const std::wstring& path, int fd) const;

 private:
  enum class content { plain, record_with_backup };
  template <class Writer>
  bool write_any(const std::wstring& path, content kind, Writer&& write);

  // The path's components below the root; false when it would leave it.
  bool relative_path(const std::wstring& path, std::filesystem::path& relative) const;
  std::filesystem::path root_path() const;

  std::wstring root_;
  std::uint64_t min_free_space_;
};

}  // namespace server
