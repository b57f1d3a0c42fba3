// Typed access to registry keys and values. A `registry` object stands for
// one key (a root and a path below it); it keeps the key's values as
// `reg_value` objects read once into memory and written through at once, and
// on demand its direct subkeys. Every registry call goes through an editor
// (`reg_edit_base`): `native_editor` edits the live registry; other editors
// (an offline hive, ...) derive from it or from `reg_edit_base` so that the
// same code edits other stores.
//
// Failures are results: false or a Win32 status, with the thread's last
// error set where said. Value data is kept as the Windows bytes (strings as
// UTF-16LE with their terminator).
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/registry/registry_api.hpp"
#include "tessel/common/bytes.hpp"

namespace tessel::windows {

using platform::DWORD;
using platform::FILETIME;
using platform::HKEY;
using platform::LSTATUS;
using platform::REGSAM;

// The editing interface; every operation returns a Win32 status.
class reg_edit_base {
 public:
  constexpr reg_edit_base() noexcept = default;
  virtual LSTATUS close_key(HKEY key) = 0;
  virtual LSTATUS delete_key_ex(HKEY key, const wchar_t* subkey, REGSAM access, DWORD reserved) = 0;
  virtual LSTATUS delete_key(HKEY key, const wchar_t* subkey) = 0;
  virtual LSTATUS create_key(HKEY key, const wchar_t* subkey, DWORD reserved, const wchar_t* class_name, DWORD options,
                          REGSAM access, const platform::SECURITY_ATTRIBUTES* security, HKEY* result,
                          DWORD* disposition) = 0;
  virtual LSTATUS open_key(HKEY key, const wchar_t* subkey, DWORD options, REGSAM access, HKEY* result) = 0;
  virtual LSTATUS delete_value(HKEY key, const wchar_t* value_name) = 0;
  virtual LSTATUS delete_tree(HKEY key, const wchar_t* subkey) = 0;
  virtual LSTATUS enum_key(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved,
                        wchar_t* class_name, DWORD* class_length, FILETIME* last_write) = 0;
  virtual LSTATUS enum_value(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, DWORD* type,
                          platform::BYTE* data, DWORD* data_length) = 0;
  virtual LSTATUS query_value(HKEY key, const wchar_t* value_name, DWORD* reserved, DWORD* type, platform::BYTE* data,
                           DWORD* data_length) = 0;
  virtual LSTATUS set_value(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type, const platform::BYTE* data,
                         DWORD size) = 0;
  virtual LSTATUS query_info_key(HKEY key, wchar_t* class_name, DWORD* class_length, DWORD* reserved, DWORD* subkeys,
                              DWORD* max_subkey_length, DWORD* max_class_length, DWORD* values,
                              DWORD* max_value_name_length, DWORD* max_value_length, DWORD* security_descriptor,
                              FILETIME* last_write) = 0;
  virtual LSTATUS flush_key(HKEY key) = 0;
  // A hook for derived editors; does nothing here.
  virtual void copy(const reg_edit_base& other);
  // Calls copy with the other editor unless it is this one.
  virtual reg_edit_base& operator=(const reg_edit_base& other);
  virtual ~reg_edit_base() = default;

 protected:
  constexpr reg_edit_base(const reg_edit_base&) noexcept = default;

  // Deletes the subkey with its subtree (or, for a null or empty subkey,
  // everything below the key and its values) through this editor's own
  // operations only, depth first; view (0 or KEY_WOW64_64KEY) goes to the
  // key deletion. For editors whose store has no tree deletion of its own.
  LSTATUS delete_tree_through_editor(HKEY key, const wchar_t* subkey, REGSAM view);
};

// The live registry. Bit 0 of the option word adds KEY_WOW64_64KEY to the
// masks of create_key and open_key and selects the 64-bit view for deletions.
class reg_native_edit : public reg_edit_base {
 public:
  constexpr explicit reg_native_edit(DWORD force_view_64 = 0) noexcept : _force_view_64(force_view_64) {}

  LSTATUS close_key(HKEY key) override;
  LSTATUS delete_key_ex(HKEY key, const wchar_t* subkey, REGSAM access, DWORD reserved) override;
  LSTATUS delete_key(HKEY key, const wchar_t* subkey) override;
  LSTATUS create_key(HKEY key, const wchar_t* subkey, DWORD reserved, const wchar_t* class_name, DWORD options,
                  REGSAM access, const platform::SECURITY_ATTRIBUTES* security, HKEY* result,
                  DWORD* disposition) override;
  LSTATUS open_key(HKEY key, const wchar_t* subkey, DWORD options, REGSAM access, HKEY* result) override;
  LSTATUS delete_value(HKEY key, const wchar_t* value_name) override;
  LSTATUS delete_tree(HKEY key, const wchar_t* subkey) override;
  LSTATUS enum_key(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, wchar_t* class_name,
                DWORD* class_length, FILETIME* last_write) override;
  LSTATUS enum_value(HKEY key, DWORD index, wchar_t* name, DWORD* name_length, DWORD* reserved, DWORD* type,
                  platform::BYTE* data, DWORD* data_length) override;
  LSTATUS query_value(HKEY key, const wchar_t* value_name, DWORD* reserved, DWORD* type, platform::BYTE* data,
                   DWORD* data_length) override;
  LSTATUS set_value(HKEY key, const wchar_t* value_name, DWORD reserved, DWORD type, const platform::BYTE* data,
                 DWORD size) override;
  LSTATUS query_info_key(HKEY key, wchar_t* class_name, DWORD* class_length, DWORD* reserved, DWORD* subkeys,
                      DWORD* max_subkey_length, DWORD* max_class_length, DWORD* values, DWORD* max_value_name_length,
                      DWORD* max_value_length, DWORD* security_descriptor, FILETIME* last_write) override;
  LSTATUS flush_key(HKEY key) override;

 protected:
  DWORD _force_view_64;
};

// The process-wide live-registry editor (option word 0).
extern reg_native_edit native_editor;

class registry;

// One value of a key.
class reg_value {
 public:
  // The size of the load buffer, the largest expandable string in bytes and
  // the longest value name in characters (terminators included).
  static constexpr DWORD _MAX_REG_VALUE = 0x100000;

  reg_value(registry& key, const std::wstring& name);
  virtual ~reg_value();
  reg_value(const reg_value&) = delete;

  // Stores the data in memory and writes it to the key: 0, 5 for a key
  // opened read-only, 6 when the key cannot be opened, else the editor's
  // status. The memory copy is kept even when the write fails.
  DWORD set(DWORD type, const void* data, DWORD size);
  reg_value& set_string(const wchar_t* text);
  reg_value& set_string(const std::string& text);  // from the ANSI code page
  DWORD set_expand_string(const wchar_t* text);
  reg_value& set_dword(DWORD value);
  reg_value& set_binary(const bytes& data);
  // Copies name, type and the raw data of another value and writes them to
  // this value's key.
  reg_value& operator=(const reg_value& other);
  reg_value& operator=(const std::wstring& text) { return set_string(text.c_str()); }
  reg_value& operator=(const std::string& text) { return set_string(text); }
  reg_value& operator=(DWORD value) { return set_dword(value); }
  // Deletes the value from the key; true also when it was not there.
  bool remove();

  bool exists() const { return _exists; }
  const std::wstring& name() const { return _name; }
  DWORD type() const { return _type; }
  bool is_string() const { return _type == platform::REG_SZ || _type == platform::REG_EXPAND_SZ; }
  bool is_dword() const { return _type == platform::REG_DWORD; }
  bool is_multi_string() const { return _type == platform::REG_MULTI_SZ; }
  DWORD to_dword() const;
  std::int64_t to_qword() const;
  operator std::wstring() const { return _text; }
  operator std::string() const;
  // The value's bytes as stored.
  bytes get_binary() const { return _binary; }

  std::size_t multi_string_count() const { return _items.size(); }
  const std::vector<std::wstring>& multi_string_items() const { return _items; }
  // Null when the value is no REG_MULTI_SZ or the index is out of range.
  const wchar_t* get_multi_string_item(std::size_t index) const;
  // Characters of the encoded list: every non-empty item and its NUL, plus
  // the final NUL.
  std::size_t multi_string_length() const;
  // Writes the encoded list (only a NUL for an existing value of another
  // type); throws std::length_error when capacity is below multi_string_length.
  wchar_t* get_multi_string(wchar_t* buffer, std::size_t capacity) const;
  // Replaces the item at the index, or appends at index == count, and writes
  // the list. Refused (ERROR_INVALID_DATATYPE) on an existing value of
  // another type; ERROR_INVALID_PARAMETER for an index past the count.
  DWORD set_multi_string_item(std::size_t index, const std::wstring& text);
  DWORD add_multi_string(const std::wstring& text) { return set_multi_string_item(_items.size(), text); }
  // Removes every item equal to the text without regard to case and writes
  // the list; refused (ERROR_INVALID_DATATYPE) on a value of another type.
  DWORD remove_multi_string(const std::wstring& text);
  // Writes an empty list when the value exists.
  DWORD clear_multi_string();

  // REG_MULTI_SZ data as Windows reads it: the list ends at the first empty
  // string; a missing final terminator is tolerated.
  static std::vector<std::wstring> parse_multi_string(const void* data, std::size_t size);
  // The Windows bytes of a list: every non-empty item with its NUL, then a
  // NUL (an empty list is one NUL). Empty items cannot be represented.
  static bytes encode_multi_string(const std::vector<std::wstring>& items);

 private:
  friend class registry;
  DWORD write_list(const std::vector<std::wstring>& items);
  bytes raw_data() const;

  std::wstring _name;
  DWORD _type = platform::REG_NONE;
  bytes _binary;
  std::wstring _text;
  std::vector<std::wstring> _items;
  bool _exists = false;
  registry& _parent;
};

class registry {
 public:
  enum : DWORD {
    read_only = 0x1,
    create = 0x2,
    view_64 = 0x4,
    deferred = 0x20000000,
    loading = 0x40000000,
    suppress = 0x80000000,
  };

  explicit registry(DWORD flags = 0);
  registry(reg_edit_base& editor, DWORD flags = 0);
  virtual ~registry();
  registry(const registry&) = delete;
  registry& operator=(const registry&) = delete;

  // Opens (with `create`, creates) the key; the last error is the status.
  bool open(const wchar_t* path, HKEY root = platform::HKEY_LOCAL_MACHINE);
  bool open(const std::wstring& path, HKEY root = platform::HKEY_LOCAL_MACHINE) { return open(path.c_str(), root); }
  void close();
  bool ensure_opened();
  bool refresh_values();
  bool refresh_subkeys();

  // The value of that name (any case), a new not-existing entry when the key
  // has none. Throws std::length_error for a name beyond _MAX_REG_VALUE.
  reg_value& operator[](const wchar_t* name);
  reg_value& operator[](const std::wstring& name) { return (*this)[name.c_str()]; }
  // The value at the position; throws std::out_of_range past value_count.
  reg_value& operator[](int index);
  std::size_t value_count() const { return _reg_values.size(); }
  std::size_t subkey_count() const { return _reg_subkeys.size(); }
  // Throws std::out_of_range past subkey_count.
  registry& subkey(int index);
  // The key at the relative path (backslashes or slashes), owned by its
  // parent's subkey list; null for an empty path.
  registry* open_subkey(const std::wstring& path, bool create_missing = false);
  bool delete_key();
  bool delete_subkeys();
  std::wstring get_key_path() const { return _path; }
  std::wstring get_key_name() const;

  bool exists() const { return _exists; }
  bool is_open() const { return _hkey != nullptr; }
  DWORD flags() const { return _flags; }
  reg_edit_base& editor() const { return _editor; }

 private:
  friend class reg_value;
  registry(reg_edit_base& editor, DWORD flags, std::wstring path, HKEY root);
  reg_value& lookup(const std::wstring& name);

  reg_edit_base& _editor;
  DWORD _flags;
  HKEY _hkey = nullptr;
  HKEY _root;
  bool _exists = false;
  std::wstring _path;
  std::vector<std::shared_ptr<reg_value>> _reg_values;
  std::vector<std::shared_ptr<registry>> _reg_subkeys;
};

}  // namespace tessel::windows
