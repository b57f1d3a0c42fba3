// Registry keys: opening, loading values and subkeys, walking subkey paths
// and deleting subtrees, all through the key's editor.
#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "tessel/common/strings.hpp"
#include "tessel/windows/registry.hpp"

namespace tessel::windows {

using namespace platform;

namespace {

// Sets bits of a flag word for one operation and restores them after.
class flag_scope {
 public:
  flag_scope(DWORD& flags, DWORD bits, bool on) : flags_(flags), saved_(flags & bits), bits_(bits) {
    if (on)
      flags_ |= bits;
    else
      flags_ &= ~bits;
  }
  ~flag_scope() { flags_ = (flags_ & ~bits_) | saved_; }
  flag_scope(const flag_scope&) = delete;
  flag_scope& operator=(const flag_scope&) = delete;

 private:
  DWORD& flags_;
  DWORD saved_;
  DWORD bits_;
};

bool ok_or_missing(LSTATUS status) { return status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND; }

}  // namespace

registry::registry(DWORD flags) : registry(native_editor, flags) {}

registry::registry(reg_edit_base& editor, DWORD flags)
    : _editor(editor), _flags(flags), _root(HKEY_LOCAL_MACHINE) {}

registry::registry(reg_edit_base& editor, DWORD flags, std::wstring path, HKEY root)
    : _editor(editor), _flags(flags), _root(root), _path(std::move(path)) {}

registry::~registry() {
  if (_hkey) _editor.close_key(_hkey);
}

namespace {

// The path of a direct subkey; below a root key (empty path) it is the bare
// name, since a path that begins with a backslash names no key.
std::wstring child_path(const std::wstring& parent, const std::wstring& name) {
  return parent.empty() ? name : parent + L"\\" + name;
}

}  // namespace

bool registry::open(const wchar_t* path, HKEY root) {
  std::wstring p = path ? path : L"";
  if (_path.empty() || !iequals(_path, p)) {
    _reg_values.clear();
    _reg_subkeys.clear();
    _path = p;
    if (!_path.empty() && _path.back() == L'\\') _path.pop_back();
  }
  _root = root;
  if (_hkey) {
    _editor.close_key(_hkey);
    _hkey = nullptr;
  }
  REGSAM access = (_flags & read_only) ? REGSAM(KEY_READ) : (_flags & create) ? REGSAM(KEY_ALL_ACCESS) : REGSAM(0xF003B);
  if (_flags & view_64) access |= KEY_WOW64_64KEY;
  HKEY key = nullptr;
  LSTATUS status = (_flags & create)
                       ? _editor.create_key(root, _path.c_str(), 0, nullptr, 0, access, nullptr, &key, nullptr)
                       : _editor.open_key(root, _path.c_str(), 0, access, &key);
  if (status == ERROR_SUCCESS) {
    _hkey = key;
    _exists = true;
  }
  SetLastError(static_cast<DWORD>(status));
  if (status != ERROR_SUCCESS) return false;
  if (_flags & suppress) return true;
  return refresh_values();
}

void registry::close() {
  if (_hkey) _editor.close_key(_hkey);
  _hkey = nullptr;
}

bool registry::ensure_opened() {
  if (_hkey) return true;
  if (!(_flags & deferred)) return false;
  flag_scope quiet(_flags, suppress, true);
  open(_path.c_str(), _root);
  return _hkey != nullptr;
}

bool registry::refresh_values() {
  if (!ensure_opened()) return false;
  DWORD count = 0;
  DWORD longest_name = 0;
  DWORD largest = 0;
  if (_editor.query_info_key(_hkey, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &count, &longest_name,
                             &largest, nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  // Room for the longest name and the largest data the key holds, with two
  // spare zero bytes after the data that keep text reads inside it. A value
  // that grew since is read again with room for the most a value can hold.
  constexpr DWORD name_room = 16383;
  std::vector<BYTE> data(std::min<DWORD>(largest, reg_value::_MAX_REG_VALUE) + 2);
  std::vector<wchar_t> name(std::min<DWORD>(longest_name + 1, name_room));
  flag_scope load(_flags, loading, true);
  for (auto& v : _reg_values) v->_exists = false;
  for (DWORD i = 0; i < count; ++i) {
    DWORD name_length = 0;
    DWORD size = 0;
    DWORD type = REG_NONE;
    auto read = [&] {
      name_length = static_cast<DWORD>(name.size());
      size = static_cast<DWORD>(data.size() - 2);
      return _editor.enum_value(_hkey, i, name.data(), &name_length, nullptr, &type, data.data(), &size);
    };
    LSTATUS status = read();
    if (status == ERROR_MORE_DATA && (name.size() < name_room || data.size() < reg_value::_MAX_REG_VALUE + 2)) {
      name.resize(name_room);
      data.resize(reg_value::_MAX_REG_VALUE + 2);
      status = read();
    }
    if (status != ERROR_SUCCESS) continue;
    if (size > reg_value::_MAX_REG_VALUE) continue;
    data[size] = 0;
    data[size + 1] = 0;
    reg_value& v = lookup(std::wstring(name.data(), name_length));
    switch (type) {
      case REG_MULTI_SZ: v.set(REG_MULTI_SZ, data.data(), size & ~1u); break;
      default:
        // Every other type keeps its bytes as they are, empty ones included.
        v.set(type, data.data(), size);
        break;
    }
  }
  for (std::size_t i = _reg_values.size(); i-- > 0;)
    if (!_reg_values[i]->_exists) _reg_values.erase(_reg_values.begin() + static_cast<std::ptrdiff_t>(i));
  return true;
}

reg_value& registry::lookup(const std::wstring& name) {
  if (name.size() + 1 > reg_value::_MAX_REG_VALUE) throw std::length_error("( _tcslen(name) + 1 ) <= _MAX_REG_VALUE");
  if (!(_flags & loading) && _reg_values.empty()) refresh_values();
  for (auto& v : _reg_values)
    if (iequals(v->_name, name)) return *v;
  _reg_values.push_back(std::make_shared<reg_value>(*this, name));
  return *_reg_values.back();
}

reg_value& registry::operator[](const wchar_t* name) { return lookup(name ? name : L""); }

reg_value& registry::operator[](int index) {
  if (_reg_values.empty()) refresh_values();
  if (index < 0 || static_cast<std::size_t>(index) >= _reg_values.size())
    throw std::out_of_range("index < (int)_reg_values.size()");
  return *_reg_values[static_cast<std::size_t>(index)];
}

registry& registry::subkey(int index) {
  if (_reg_subkeys.empty()) refresh_subkeys();
  if (index < 0 || index >= static_cast<int>(_reg_subkeys.size()))
    throw std::out_of_range("index < (int)_reg_subkeys.size()");
  return *_reg_subkeys[static_cast<std::size_t>(index)];
}

bool registry::refresh_subkeys() {
  if (!ensure_opened()) return false;
  DWORD count = 0;
  if (_editor.query_info_key(_hkey, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr) != ERROR_SUCCESS)
    return false;
  flag_scope load(_flags, loading, true);
  for (auto& k : _reg_subkeys) k->_exists = false;
  wchar_t name[260];
  for (DWORD i = 0; i < count; ++i) {
    DWORD length = 260;
    if (_editor.enum_key(_hkey, i, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) continue;
    std::wstring child = child_path(_path, std::wstring(name, length));
    registry* found = nullptr;
    for (auto& k : _reg_subkeys)
      if (iequals(k->_path, child)) found = k.get();
    if (!found) {
      _reg_subkeys.push_back(std::shared_ptr<registry>(
          new registry(_editor, (_flags & ~loading) | deferred, child, _root)));
      found = _reg_subkeys.back().get();
    }
    found->_exists = true;
  }
  for (std::size_t i = _reg_subkeys.size(); i-- > 0;) {
    registry& k = *_reg_subkeys[i];
    if (!k._exists) {
      _reg_subkeys.erase(_reg_subkeys.begin() + static_cast<std::ptrdiff_t>(i));
      continue;
    }
    k.open(k._path.c_str(), _root);
    k.close();
  }
  return true;
}

registry* registry::open_subkey(const std::wstring& path, bool create_missing) {
  if (path.empty()) return nullptr;
  std::vector<std::wstring> parts = split(path, L"\\/", 0, true);
  if (parts.empty()) return nullptr;
  if (_reg_subkeys.empty()) refresh_subkeys();
  DWORD child_flags = ((create_missing ? (_flags | create) : (_flags & ~create)) & ~(loading | suppress)) | deferred;
  registry* level = this;
  std::wstring running = _path;
  registry* result = nullptr;
  bool missing = false;  // an earlier level could not be opened
  for (const auto& part : parts) {
    running = child_path(running, part);
    registry* found = nullptr;
    for (auto& k : level->_reg_subkeys)
      if (iequals(k->_path, running)) found = k.get();
    if (found && found->_exists && !missing) {
      result = level = found;
      continue;
    }
    // Below a level that could not be opened, the rest of the path gets
    // objects that are not opened and never create their key: reads through
    // the last one find nothing and writes fail, even once the missing level
    // appears, instead of landing in an ancestor.
    const DWORD flags = missing ? (child_flags & ~create) : child_flags;
    if (found) {
      found->_flags = flags;
    } else {
      level->_reg_subkeys.push_back(std::shared_ptr<registry>(new registry(_editor, flags, running, _root)));
      found = level->_reg_subkeys.back().get();
    }
    result = level = found;
    if (missing) continue;
    if (!found->open(found->_path.c_str(), found->_root)) {
      missing = true;
      continue;
    }
    found->close();
  }
  return result;
}

bool registry::delete_subkeys() {
  if (!(_flags & suppress)) {
    if (_flags & read_only) {
      SetLastError(ERROR_ACCESS_DENIED);
      return false;
    }
    if (!ensure_opened()) {
      SetLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    LSTATUS status = _editor.delete_tree(_hkey, nullptr);
    if (!ok_or_missing(status)) {
      SetLastError(static_cast<DWORD>(status));
      return false;
    }
  }
  for (auto& k : _reg_subkeys) {
    flag_scope quiet(k->_flags, suppress, true);
    k->delete_key();
  }
  _reg_subkeys.clear();
  return true;
}

bool registry::delete_key() {
  if (!delete_subkeys()) return false;
  close();
  if (!(_flags & suppress)) {
    LSTATUS status = (_flags & view_64) ? _editor.delete_key_ex(_root, _path.c_str(), KEY_WOW64_64KEY, 0)
                                        : _editor.delete_key(_root, _path.c_str());
    if (!ok_or_missing(status)) {
      SetLastError(static_cast<DWORD>(status));
      return false;
    }
  }
  _exists = false;
  _reg_values.clear();
  return true;
}

std::wstring registry::get_key_name() const {
  std::size_t slash = _path.rfind(L'\\');
  return slash == std::wstring::npos ? _path : _path.substr(slash + 1);
}

}  // namespace tessel::windows
