#include "platform/setupapi/difx.hpp"

#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cwctype>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "platform/crypt/cert_store.hpp"
#include "platform/durable_file.hpp"
#include "platform/errors.hpp"
#include "platform/file_system.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/setupapi/device_tree.hpp"
#include "platform/setupapi/inf_signature.hpp"
#include "platform/registry/registry_api.hpp"
#include "platform/scm/service_manager.hpp"
#include "platform/setupapi/profile_reader.hpp"
#include "platform/utf.hpp"

namespace platform::difx {
namespace {

namespace fs = std::filesystem;
namespace pd = platform::devices;

constexpr DWORD ERROR_INVALID_CLASS = 0xE0000209;
constexpr DWORD ERROR_INSTALL_FAILURE = 1603;
constexpr std::size_t max_path = 260;
const wchar_t* const storage_port_guid = L"{2accfe60-c130-11d2-b082-00a0c91efb8b}";

// One installer call at a time in this process: each reads and rewrites the
// store and the device tree.
std::mutex installer_m;

std::wstring lower(std::wstring t) {
  for (auto& c : t) c = static_cast<wchar_t>(std::towlower(c));
  return t;
}

bool same(const std::wstring& a, const std::wstring& b) { return lower(a) == lower(b); }

std::wstring trim(const std::wstring& t) {
  const wchar_t* blanks = L" \t\"";
  auto a = t.find_first_not_of(blanks), b = t.find_last_not_of(blanks);
  return a == std::wstring::npos ? std::wstring() : t.substr(a, b - a + 1);
}

std::vector<std::wstring> split(const std::wstring& text, wchar_t by) {
  std::vector<std::wstring> items;
  std::size_t start = 0;
  for (;;) {
    auto at = text.find(by, start);
    items.push_back(trim(text.substr(start, at == std::wstring::npos ? std::wstring::npos : at - start)));
    if (at == std::wstring::npos) return items;
    start = at + 1;
  }
}

struct entry {
  std::wstring key, value;
};

// The lines of an INF section as key and value, comments after ";" cut.
std::vector<entry> section(const fs::path& inf, const std::wstring& name) {
  std::wstring path = utf8_to_wide(inf.string());
  std::vector<wchar_t> buffer(4096);
  std::uint32_t count = 0;
  for (;;) {
    count = GetPrivateProfileSectionW(name.c_str(), buffer.data(), static_cast<std::uint32_t>(buffer.size()),
                                      path.c_str());
    if (count + 2 < buffer.size() || buffer.size() >= (1u << 22)) break;
    buffer.resize(buffer.size() * 4);
  }
  std::vector<entry> lines;
  for (std::size_t at = 0; at < count && buffer[at] != 0;) {
    std::wstring line(buffer.data() + at);
    at += line.size() + 1;
    auto semicolon = line.find(L';');
    if (semicolon != std::wstring::npos) line.erase(semicolon);
    auto eq = line.find(L'=');
    if (eq == std::wstring::npos)
      lines.push_back({trim(line), L""});
    else
      lines.push_back({trim(line.substr(0, eq)), trim(line.substr(eq + 1))});
  }
  return lines;
}

std::wstring version_value(const fs::path& inf, const std::wstring& key) {
  for (const auto& e : section(inf, L"Version"))
    if (same(e.key, key)) return e.value;
  return {};
}

struct model {
  std::wstring install_section;
  std::vector<std::wstring> ids;  // hardware id, then compatible ids
};

std::vector<model> models_of(const fs::path& inf) {
  std::vector<model> models;
  for (const auto& maker : section(inf, L"Manufacturer")) {
    auto parts = split(maker.value.empty() ? maker.key : maker.value, L',');
    if (parts.empty() || parts[0].empty()) continue;
    std::vector<std::wstring> names = {parts[0]};
    for (std::size_t i = 1; i < parts.size(); ++i)
      if (same(parts[i], L"NTamd64") || same(parts[i], L"NTx86") || same(parts[i], L"NT"))
        names.push_back(parts[0] + L"." + parts[i]);
    for (const auto& name : names)
      for (const auto& line : section(inf, name)) {
        auto fields = split(line.value, L',');
        if (fields.size() < 2 || fields[0].empty()) continue;
        model m{fields[0], {}};
        for (std::size_t i = 1; i < fields.size(); ++i)
          if (!fields[i].empty()) m.ids.push_back(fields[i]);
        models.push_back(m);
      }
  }
  return models;
}

// The AddService line of an install section (its own or its NTamd64
// form): the service name, flags, service install section; empty when none.
std::vector<std::wstring> add_service_of(const fs::path& inf, const std::wstring& install_section) {
  for (const auto& name : {install_section + L".NTamd64.Services", install_section + L".Services"})
    for (const auto& e : section(inf, name))
      if (same(e.key, L"AddService")) {
        auto fields = split(e.value, L',');
        if (!fields.empty() && !fields[0].empty()) return fields;
      }
  return {};
}

// The service an install section adds.
std::wstring service_of(const fs::path& inf, const std::wstring& install_section) {
  auto fields = add_service_of(inf, install_section);
  return fields.empty() ? std::wstring() : fields[0];
}

// A number of an INF line (decimal or 0x hexadecimal); the default when
// absent or not a number.
DWORD number_of(const std::wstring& text, DWORD otherwise) {
  try {
    std::size_t used = 0;
    unsigned long v = std::stoul(text, &used, 0);
    return used == text.size() && v <= 0xFFFFFFFFul ? static_cast<DWORD>(v) : otherwise;
  } catch (const std::exception&) {
    return otherwise;
  }
}

std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < length; ++i) {
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

fs::path store_root() { return system_folder() / "DriverStore" / "FileRepository"; }
fs::path published_folder() { return windows_folder() / "inf"; }

// Checks the caller's path; 0 and the native path, or the error.
DWORD check_path(const wchar_t* inf_path, fs::path& inf, std::string& bytes) {
  if (inf_path == nullptr) return ERROR_INVALID_PARAMETER;
  std::wstring text(inf_path);
  if (text.size() >= max_path) return ERROR_FILENAME_EXCED_RANGE;
  std::replace(text.begin(), text.end(), L'\\', L'/');
  inf = fs::path(wide_to_utf8(text));
  if (text.empty() || !inf.is_absolute()) return ERROR_INVALID_NAME;
  inf = inf.lexically_normal();
  if (read_whole_file(inf, bytes) != 0) return ERROR_FILE_NOT_FOUND;
  std::wstring guid, name;
  if (pd::inf_class(utf8_to_wide(inf.string()), guid, name) != ERROR_SUCCESS) return ERROR_INVALID_CLASS;
  return ERROR_SUCCESS;
}

// The signer's verdict over a catalog file.
DWORD catalog_verdict(const fs::path& catalog) {
  std::string bytes;
  if (read_whole_file(catalog, bytes) != 0 || bytes.empty()) return TRUST_E_NOSIGNATURE;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(bytes.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(bytes.size()));
  if (!p7) return TRUST_E_NOSIGNATURE;
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> guard(p7, PKCS7_free);
  if (!PKCS7_type_is_signed(p7) || !p7->d.sign) return TRUST_E_NOSIGNATURE;
  STACK_OF(X509)* signers = PKCS7_get0_signers(p7, nullptr, 0);
  if (!signers || sk_X509_num(signers) < 1) {
    sk_X509_free(signers);
    return TRUST_E_NOSIGNATURE;
  }
  X509* signer = sk_X509_value(signers, 0);
  unsigned char* der = nullptr;
  int der_length = i2d_X509(signer, &der);
  std::string signer_der = der_length > 0 ? std::string(reinterpret_cast<char*>(der), der_length) : std::string();
  OPENSSL_free(der);
  sk_X509_free(signers);

  // The signed content: plain data inside, or the catalog's own structure,
  // whose content octets are what was signed.
  BIO* content = nullptr;
  PKCS7* inner = p7->d.sign->contents;
  if (inner && !PKCS7_type_is_data(inner) && inner->d.other && inner->d.other->type == V_ASN1_SEQUENCE) {
    const ASN1_STRING* seq = inner->d.other->value.sequence;
    const unsigned char* q = seq->data;
    long length = 0;
    int tag = 0, xclass = 0;
    if (ASN1_get_object(&q, &length, &tag, &xclass, seq->length) & 0x80) return CRYPT_E_FILE_ERROR;
    content = BIO_new_mem_buf(q, static_cast<int>(length));
  }
  bool valid = PKCS7_verify(p7, nullptr, nullptr, content, nullptr, PKCS7_NOVERIFY) == 1;
  BIO_free(content);
  if (!valid || signer_der.empty()) return CRYPT_E_FILE_ERROR;

  auto publishers = crypt::system_store::open(L"TrustedPublisher");
  if (publishers)
    for (const auto& c : publishers->certificates())
      if (c == signer_der) return ERROR_SUCCESS;
  return ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED;
}

DWORD signature_verdict(const fs::path& inf) {
  SP_INF_SIGNER_INFO_V2_W signer{};
  signer.cbSize = sizeof signer;
  if (SetupVerifyInfFileW(utf8_to_wide(inf.string()).c_str(), nullptr, &signer)) return ERROR_SUCCESS;
  DWORD listed = GetLastError();
  if (listed != ERROR_NO_CATALOG_FOR_OEM_INF && listed != ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED) return listed;
  std::wstring catalog = version_value(inf, L"CatalogFile");
  if (catalog.empty() || catalog.find_first_of(L"/\\") != std::wstring::npos) return TRUST_E_NOSIGNATURE;
  return catalog_verdict(inf.parent_path() / wide_to_utf8(catalog));
}

fs::path store_folder_of(const fs::path& inf, const std::string& bytes) {
  return store_root() / (wide_to_utf8(lower(utf8_to_wide(inf.filename().string()))) + "_" +
                         sha1_hex(bytes).substr(0, 16));
}

// The published name of a package: an oemN.inf with the same bytes.
fs::path published_copy(const std::string& bytes) {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(published_folder(), ec)) {
    std::string name = e.path().filename().string();
    if (name.rfind("oem", 0) != 0) continue;
    std::string other;
    if (read_whole_file(e.path(), other) == 0 && other == bytes) return e.path();
  }
  return {};
}

DWORD preinstall(const fs::path& inf, const std::string& bytes) {
  if (DWORD verdict = signature_verdict(inf); verdict != ERROR_SUCCESS) return verdict;
  std::error_code ec;
  fs::path folder = store_folder_of(inf, bytes);
  if (!fs::is_directory(folder, ec)) {
    fs::path part = folder;
    part += ".part";
    fs::remove_all(part, ec);
    fs::create_directories(part, ec);
    if (ec) return ERROR_ACCESS_DENIED;
    for (const auto& e : fs::directory_iterator(inf.parent_path(), ec)) {
      if (e.is_regular_file()) fs::copy_file(e.path(), part / e.path().filename(), ec);
      if (ec) break;
    }
    if (ec) {
      fs::remove_all(part, ec);
      return ERROR_ACCESS_DENIED;
    }
    fs::rename(part, folder, ec);
    if (ec) return ERROR_ACCESS_DENIED;
  }
  if (published_copy(bytes).empty()) {
    fs::create_directories(published_folder(), ec);
    for (int n = 0; n < 100000; ++n) {
      fs::path target = published_folder() / ("oem" + std::to_string(n) + ".inf");
      if (entry_exists(target)) continue;
      if (!replace_file_contents(target, bytes)) return ERROR_ACCESS_DENIED;
      break;
    }
  }
  return ERROR_SUCCESS;
}

}  // namespace

std::wstring storage_port_interface_of(const std::wstring& instance_id) {
  std::wstring path = L"\\\\?\\";
  for (wchar_t c : lower(instance_id)) path.push_back(c == L'\\' ? L'#' : c);
  return path + L"#" + storage_port_guid;
}

DWORD package_signature_verdict(const std::wstring& inf_path) {
  std::wstring text = inf_path;
  std::replace(text.begin(), text.end(), L'\\', L'/');
  return signature_verdict(fs::path(wide_to_utf8(text)));
}

std::wstring inf_service_for_id(const std::wstring& inf_path, const std::wstring& id) {
  fs::path inf(wide_to_utf8(inf_path));
  for (const auto& m : models_of(inf))
    for (const auto& want : m.ids)
      if (same(want, id)) return service_of(inf, m.install_section);
  return {};
}

service_install service_install_for_id(const std::wstring& inf_path, const std::wstring& id) {
  fs::path inf(wide_to_utf8(inf_path));
  for (const auto& m : models_of(inf))
    for (const auto& want : m.ids) {
      if (!same(want, id)) continue;
      auto fields = add_service_of(inf, m.install_section);
      if (fields.empty()) return {};
      service_install out;
      out.name = fields[0];
      if (fields.size() < 3 || fields[2].empty()) return out;
      for (const auto& e : section(inf, fields[2])) {
        if (same(e.key, L"ServiceType")) out.type = number_of(e.value, out.type);
        if (same(e.key, L"StartType")) out.start = number_of(e.value, out.start);
        if (same(e.key, L"ServiceBinary")) out.binary = e.value;
      }
      return out;
    }
  return {};
}

DWORD start_package_service(const std::wstring& inf_path, const service_install& service) {
  // The binary's place: %12% the drivers folder, %11% the system folder,
  // %10% the Windows folder; one file name below it, no other separator.
  std::wstring binary = service.binary;
  fs::path folder;
  for (const auto& [dirid, place] : {std::pair{L"%12%\\", system_folder() / "drivers"},
                                     std::pair{L"%11%\\", system_folder()}, std::pair{L"%10%\\", windows_folder()}})
    if (binary.size() > 5 && same(binary.substr(0, 5), dirid)) {
      folder = place;
      binary = binary.substr(5);
    }
  if (folder.empty() || binary.empty() || binary.find_first_of(L"\\/") != std::wstring::npos || binary == L"." ||
      binary == L"..")
    return ERROR_INVALID_PARAMETER;
  const fs::path source = fs::path(wide_to_utf8(inf_path)).parent_path() / wide_to_utf8(binary);
  const fs::path target = folder / wide_to_utf8(binary);
  std::error_code ec;
  if (!fs::is_regular_file(source, ec)) return ERROR_FILE_NOT_FOUND;
  // A driver file of the other platform (no execute bit) runs nothing here.
  if ((fs::status(source, ec).permissions() & fs::perms::owner_exec) == fs::perms::none) return ERROR_NOT_SUPPORTED;
  // Replaced by a rename, so that a running copy keeps its own file.
  const fs::path part = target.string() + ".part";
  fs::create_directories(folder, ec);
  fs::remove(part, ec);
  if (!fs::copy_file(source, part, ec) || (fs::rename(part, target, ec), ec)) {
    fs::remove(part, ec);
    return ERROR_ACCESS_DENIED;
  }

  using namespace platform::scm;
  SC_HANDLE manager = OpenSCManagerW(L"", SC_MANAGER_ALL_ACCESS);
  if (!manager) return GetLastError();
  SC_HANDLE h = OpenServiceW(manager, service.name, SERVICE_ALL_ACCESS);
  if (!h) {
    service_definition d;
    d.name = d.display_name = service.name;
    d.binary_path_name = utf8_to_wide("\"" + target.string() + "\"");
    d.service_type = service.type;
    d.start_type = service.start;
    d.service_start_name.clear();
    h = CreateServiceW(manager, d, SERVICE_ALL_ACCESS);
  }
  DWORD result = ERROR_SUCCESS;
  if (!h)
    result = GetLastError();
  else if (!StartServiceW(h) && GetLastError() != ERROR_SERVICE_ALREADY_RUNNING)
    result = GetLastError();
  if (h) CloseServiceHandle(h);
  CloseServiceHandle(manager);
  return result;
}

void stop_unused_service(const std::wstring& service) {
  if (service.empty()) return;
  for (const auto& n : pd::load_device_tree())
    for (const auto& p : n.properties)
      if (n.present && p.id == pd::SPDRP_SERVICE && same(p.text, service)) return;
  using namespace platform::scm;
  SC_HANDLE manager = OpenSCManagerW(L"", SC_MANAGER_CONNECT);
  if (!manager) return;
  if (SC_HANDLE h = OpenServiceW(manager, service, SERVICE_STOP)) {
    SERVICE_STATUS status{};
    ControlService(h, SERVICE_CONTROL_STOP, &status);
    CloseServiceHandle(h);
  }
  CloseServiceHandle(manager);
}

DWORD DriverPackagePreinstallW(const wchar_t* inf_path, DWORD) {
  std::lock_guard lock(installer_m);
  fs::path inf;
  std::string bytes;
  if (DWORD e = check_path(inf_path, inf, bytes); e != ERROR_SUCCESS) return e;
  return preinstall(inf, bytes);
}

DWORD DriverPackageInstallW(const wchar_t* inf_path, DWORD flags, const INSTALLERINFO_W*, BOOL* reboot) {
  std::lock_guard lock(installer_m);
  if (reboot) *reboot = 0;
  fs::path inf;
  std::string bytes;
  if (DWORD e = check_path(inf_path, inf, bytes); e != ERROR_SUCCESS) return e;
  if (DWORD e = preinstall(inf, bytes); e != ERROR_SUCCESS) return e;

  // The present nodes each model matches, by any of their ids.
  struct match {
    std::wstring node, hardware_id;
  };
  std::vector<match> matches;
  auto nodes = pd::load_device_tree();
  auto models = models_of(inf);
  for (const auto& n : nodes) {
    if (!n.present) continue;
    std::vector<std::wstring> ids;
    for (const auto& p : n.properties)
      if (p.id == pd::SPDRP_HARDWAREID || p.id == pd::SPDRP_COMPATIBLEIDS)
        for (const auto& id : split(p.text, L'|'))
          if (!id.empty()) ids.push_back(id);
    bool found = false;
    for (const auto& m : models) {
      for (const auto& want : m.ids)
        for (const auto& id : ids)
          if (!found && same(want, id)) {
            matches.push_back({n.instance_id, id});
            found = true;
          }
    }
  }
  if (matches.empty())
    return (flags & DRIVER_PACKAGE_ONLY_IF_DEVICE_PRESENT) ? ERROR_NO_SUCH_DEVINST : ERROR_SUCCESS;

  void* module = pd::load_library(utf8_to_wide((system_folder() / "newdev.dll").string()));
  auto update = reinterpret_cast<pd::update_driver_function>(
      pd::get_proc_address(module, "UpdateDriverForPlugAndPlayDevicesW"));
  if (!update) return ERROR_INSTALL_FAILURE;
  std::wstring native_inf = utf8_to_wide(inf.string());
  bool restart = false;
  for (const auto& m : matches) {
    BOOL r = 0;
    if (!update(nullptr, m.hardware_id.c_str(), native_inf.c_str(), 1, &r)) {
      pd::free_library(module);
      return GetLastError() == 0 ? ERROR_INSTALL_FAILURE : GetLastError();
    }
    restart |= r != 0;
  }
  pd::free_library(module);

  if (reboot) *reboot = restart ? 1 : 0;
  return ERROR_SUCCESS;
}

DWORD DriverPackageUninstallW(const wchar_t* inf_path, DWORD, const INSTALLERINFO_W*, BOOL* reboot) {
  std::lock_guard lock(installer_m);
  if (reboot) *reboot = 0;
  fs::path inf;
  std::string bytes;
  if (DWORD e = check_path(inf_path, inf, bytes); e != ERROR_SUCCESS) return e;
  std::error_code ec;
  fs::path folder;
  fs::path relative = inf.lexically_relative(store_root());
  if (!relative.empty() && *relative.begin() != ".." && relative != ".")
    folder = store_root() / *relative.begin();
  else
    folder = store_folder_of(inf, bytes);
  if (!fs::is_directory(folder, ec)) return ERROR_DRIVER_PACKAGE_NOT_IN_STORE;

  std::vector<std::wstring> services;
  for (const auto& m : models_of(inf))
    if (auto s = service_of(inf, m.install_section); !s.empty()) services.push_back(s);
  auto nodes = pd::load_device_tree();
  bool changed = false;
  for (auto& n : nodes) {
    bool runs = false;
    for (const auto& p : n.properties)
      if (p.id == pd::SPDRP_SERVICE)
        for (const auto& s : services) runs |= same(p.text, s);
    if (!runs) continue;
    std::vector<pd::device_node::property> kept;
    for (const auto& p : n.properties)
      if (p.id != pd::SPDRP_SERVICE && p.id != pd::SPDRP_DRIVER) kept.push_back(p);
    n.properties = kept;
    n.storage_port_interface.clear();
    n.status = pd::DN_HAS_PROBLEM;
    n.problem = pd::CM_PROB_FAILED_INSTALL;
    changed = true;
  }
  if (changed && !pd::save_device_tree(nodes)) return ERROR_WRITE_FAULT;
  for (const auto& s : services) stop_unused_service(s);
  if (auto published = published_copy(bytes); !published.empty()) remove_file(published);
  fs::remove_all(folder, ec);
  return ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS;
}

BOOL SetupCopyOEMInfW(const wchar_t* source, const wchar_t*, DWORD, DWORD) {
  std::lock_guard lock(installer_m);
  fs::path inf;
  std::string bytes;
  DWORD e = check_path(source, inf, bytes);
  if (e == ERROR_SUCCESS) e = preinstall(inf, bytes);
  if (e != ERROR_SUCCESS) {
    SetLastError(e);
    return FALSE_;
  }
  const std::wstring published = utf8_to_wide(published_copy(bytes).filename().string());
  const std::wstring package = utf8_to_wide(store_folder_of(inf, bytes).filename().string());
  auto set_text = [](const std::wstring& path, const wchar_t* name, const std::wstring& text) {
    HKEY key = nullptr;
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS)
      return false;
    std::wstring data = text;
    data.push_back(L'\0');
    auto bytes16 = wide_to_utf16le(data);
    bool ok = RegSetValueExW(key, name, 0, REG_SZ, bytes16.data(), static_cast<DWORD>(bytes16.size())) == ERROR_SUCCESS;
    RegCloseKey(key);
    return ok;
  };
  const std::wstring packages = L"SYSTEM\\DriverDatabase\\DriverPackages\\" + package;
  if (!set_text(L"SYSTEM\\DriverDatabase\\DriverInfFiles\\" + published, L"Active", package) ||
      !set_text(packages, L"", published)) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE_;
  }
  return TRUE_;
}

}  // namespace platform::difx
