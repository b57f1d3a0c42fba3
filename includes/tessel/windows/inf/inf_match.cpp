// Choosing the models section and model entry of a package that fit a target
// Windows system and a device, and checking the package's signature.
#include "platform/errors.hpp"
#include "platform/host/host_profile.hpp"
#include "platform/setupapi/inf_signature.hpp"
#include "platform/utf.hpp"
#include "tessel/common/strings.hpp"
#include "tessel/common/trace_log.hpp"
#include "tessel/windows/inf/setup_inf_file.hpp"

namespace tessel::windows {
namespace {

constexpr DWORD VER_PLATFORM_WIN32_NT = 2;
constexpr DWORD VER_NT_WORKSTATION = 1;

bool version_is(const operating_system& os, DWORD major, DWORD minor) {
  return os.version.dwMajorVersion == major && os.version.dwMinorVersion == minor;
}

// Windows Server 2003 without R2 and without a service pack.
bool is_plain_server_2003(const operating_system& os) {
  return os.version.dwPlatformId == VER_PLATFORM_WIN32_NT && version_is(os, 5, 2) &&
         os.version.wProductType != VER_NT_WORKSTATION && platform::GetSystemMetrics(platform::SM_SERVERR2) == 0 &&
         os.version.wServicePackMajor == 0;
}

// Targets that still read models sections without an architecture.
bool takes_plain_nt(const operating_system& os) {
  return version_is(os, 5, 0) || version_is(os, 5, 1) || is_plain_server_2003(os) ||
         os.system.wProcessorArchitecture == 0;
}

bool is_windows_2000(const operating_system& os) {
  return os.version.dwPlatformId == VER_PLATFORM_WIN32_NT && version_is(os, 5, 0);
}

}  // namespace

std::wstring inf_manufacturer::get_models_section() const {
  return decorations.empty() ? models_section : models_section + L"." + decorations.front().text;
}

inf_os_decoration parse_os_decoration(const std::wstring& text) {
  inf_os_decoration d;
  d.text = text;
  auto parts = split(text, L".", 0, true);
  if (parts.empty()) return d;
  const auto& first = parts[0];
  if (first.size() >= 2 && (first[0] == L'N' || first[0] == L'n') && (first[1] == L'T' || first[1] == L't'))
    d.architecture = first.substr(2);
  if (parts.size() > 1 && !parts[1].empty()) d.major = static_cast<std::uint32_t>(inf_decimal(parts[1]));
  if (parts.size() > 2 && !parts[2].empty()) d.minor = static_cast<std::uint32_t>(inf_decimal(parts[2]));
  if (parts.size() > 3 && !parts[3].empty()) d.product_type = inf_number(parts[3]);
  if (parts.size() > 4 && !parts[4].empty()) d.suite_mask = inf_number(parts[4]);
  return d;
}

bool os_decoration_precedes(const inf_os_decoration& a, const inf_os_decoration& b) {
  if (a.major != b.major) return a.major > b.major;
  if (a.minor != b.minor) return a.minor > b.minor;
  if (a.architecture.empty() != b.architecture.empty()) return !a.architecture.empty();
  if (!((a.suite_mask == 0 && b.suite_mask == 0) || (a.suite_mask & b.suite_mask)))
    if ((a.suite_mask != 0) != (b.suite_mask != 0)) return a.suite_mask != 0;
  if (a.product_type == b.product_type) return false;
  return a.product_type != 0 && b.product_type == 0;
}

std::vector<inf_manufacturer> setup_inf_file::get_manufacturers(const operating_system& target) const {
  std::vector<inf_manufacturer> result;
  std::wstring architecture = target.get_architecture();
  for (const auto& line : lines_of(L"Manufacturer")) {
    auto items = split(line, L"=", 0, true);
    if (items.empty()) continue;
    inf_manufacturer m;
    m.name = expand_string(strings, items[0]);
    if (items.size() < 2) {
      m.models_section = m.name;
      result.push_back(m);
      continue;
    }
    auto fields = split(items[1], L",", 0, true);
    if (fields.empty()) {
      result.push_back(m);
      continue;
    }
    std::wstring base = fields[0];
    if (is_windows_2000(target) || fields.size() == 1) {
      m.models_section = base;
      result.push_back(m);
      continue;
    }
    std::vector<inf_os_decoration> kept;
    for (std::size_t i = 1; i < fields.size(); ++i) {
      auto d = parse_os_decoration(fields[i]);
      bool fits = (d.architecture.empty() || iequals(d.architecture, architecture)) &&
                  (d.product_type == 0 || d.product_type == target.version.wProductType) &&
                  (d.suite_mask == 0 || d.suite_mask == target.version.wSuiteMask) &&
                  (d.major < target.version.dwMajorVersion ||
                   (d.major == target.version.dwMajorVersion && d.minor <= target.version.dwMinorVersion));
      if (!fits) continue;
      if (d.architecture.empty() && !takes_plain_nt(target)) continue;
      kept.push_back(d);
    }
    std::stable_sort(kept.begin(), kept.end(), os_decoration_precedes);
    if (!kept.empty()) {
      m.models_section = base;
      m.decorations = kept;
    } else if (takes_plain_nt(target)) {
      m.models_section = base;
    }
    result.push_back(m);
  }
  return result;
}

std::vector<inf_model> setup_inf_file::get_models(const inf_manufacturer& manufacturer) const {
  std::vector<inf_model> result;
  std::wstring section = manufacturer.get_models_section();
  if (section.empty()) return result;
  for (const auto& line : lines_of(section)) {
    auto sides = split(line, L"=", 2, true);
    if (sides.size() < 2) continue;
    auto fields = split(sides[1], L",", 0, true);
    if (fields.size() < 2) continue;
    inf_model model;
    model.description = expand_string(strings, sides[0]);
    model.install_section = fields[0];
    model.hardware_id = fields[1];
    model.compatible_ids.assign(fields.begin() + 2, fields.end());
    result.push_back(model);
  }
  return result;
}

bool setup_inf_file::verify_signature(const operating_system& target, std::wstring& signer,
                                      std::uint32_t& score) const {
  platform::SP_ALTPLATFORM_INFO_V2 alt{};
  alt.cbSize = sizeof alt;
  alt.Platform = VER_PLATFORM_WIN32_NT;
  try {
    operating_system local;
    alt.MajorVersion = local.version.dwMajorVersion;
    alt.MinorVersion = local.version.dwMinorVersion;
  } catch (const std::exception&) {
    alt.MajorVersion = target.version.dwMajorVersion;
    alt.MinorVersion = target.version.dwMinorVersion;
  }
  platform::WORD arch = target.system.wProcessorArchitecture;
  alt.ProcessorArchitecture = (arch == 0 || arch == 6 || arch == 9) ? arch : 0;
  bool ranged = target.version.dwMajorVersion > 5 || (target.version.dwMajorVersion == 5 && target.version.dwMinorVersion >= 1);
  alt.Flags = ranged ? platform::SP_ALTPLATFORM_FLAGS_VERSION_RANGE : 0;
  alt.FirstValidatedMajorVersion = target.version.dwMajorVersion;
  alt.FirstValidatedMinorVersion = target.version.dwMinorVersion;
  platform::SP_INF_SIGNER_INFO_V2_W info{};
  info.cbSize = sizeof info;
  auto take_signer = [&] {
    signer = platform::utf16_to_wide(std::u16string_view(info.DigitalSigner));
    score = info.SignerScore;
  };
  if (platform::SetupVerifyInfFileW(path.c_str(), &alt, &info)) {
    take_signer();
    trace_log(TRACE_LOG_LEVEL_DEBUG, L"SetupVerifyInfFile(%s) is succeeded.", path);
    return true;
  }
  DWORD error = platform::GetLastError();
  if (error == platform::ERROR_AUTHENTICODE_TRUSTED_PUBLISHER) {
    take_signer();
    trace_log(TRACE_LOG_LEVEL_INFO,
              L"SetupVerifyInfFile(%s) Failed : Indicates that the publisher is trusted because the publisher's "
              L"certificate is installed in the Trusted Publishers certificate store.",
              path);
    return true;
  }
  if (error == platform::ERROR_AUTHENTICODE_TRUST_NOT_ESTABLISHED) {
    // A signature nobody trusts is no signature: the publisher is not added
    // to any store and the package counts as unsigned.
    take_signer();
    trace_log(TRACE_LOG_LEVEL_WARNING,
              L"SetupVerifyInfFile(%s) Failed : the publisher (%s) of the package is not trusted on this machine.",
              path, signer);
    return false;
  }
  return false;
}

std::shared_ptr<setup_inf_file::match_device_info> setup_inf_file::get_install_info(
    const operating_system& target, const std::vector<std::wstring>& hardware_ids,
    const std::vector<std::wstring>& compatible_ids) const {
  const auto& v = target.version;
  if (v.dwPlatformId != VER_PLATFORM_WIN32_NT || v.dwMajorVersion < 5 || (v.dwMajorVersion == 5 && v.dwMinorVersion < 2))
    return nullptr;
  auto info = std::make_shared<match_device_info>();
  info->uses_driver_database = v.dwMajorVersion > 6 || (v.dwMajorVersion == 6 && v.dwMinorVersion >= 2);
  std::wstring signer;
  std::uint32_t score = 0;
  info->is_signed = verify_signature(target, signer, score);
  if (info->is_signed) {
    info->signer_name = signer;
    info->signer_score = score;
  } else if (!allow_unsigned) {
    trace_log(TRACE_LOG_LEVEL_ERROR, L"The driver package (%s) has no trusted signature; it is not used.", path);
    return nullptr;
  }
  info->architecture = target.get_architecture();
  auto fill = [&](const inf_manufacturer& m, std::wstring id, std::uint32_t ranking, bool compatible,
                  std::vector<inf_model> models) {
    info->manufacturer = m.name;
    info->hardware_id = std::move(id);
    info->match_ranking = ranking;
    info->compatible_match = compatible;
    info->models = std::move(models);
    info->inf_path = path;
    info->driver_version_text = driver_version_text;
    info->driver_date = driver_date;
    info->driver_version = get_driver_version();
    return info;
  };
  bool any_ids = !hardware_ids.empty() || !compatible_ids.empty();
  for (const auto& m : get_manufacturers(target)) {
    auto models = get_models(m);
    std::uint32_t base = info->is_signed ? 0 : (m.decorations.empty() ? 0xC000 : 0x8000);
    if (!any_ids) return fill(m, L"", base, false, models);
    for (const auto& model : models) {
      for (std::size_t i = 0; i < hardware_ids.size(); ++i)
        if (iequals(model.hardware_id, hardware_ids[i]))
          return fill(m, hardware_ids[i], base + static_cast<std::uint32_t>(i), false, {model});
      for (std::size_t i = 0; i < model.compatible_ids.size(); ++i)
        for (std::size_t j = 0; j < compatible_ids.size(); ++j)
          if (iequals(model.compatible_ids[i], compatible_ids[j])) {
            std::uint32_t rank = i == 0 ? base + 0x2000 + static_cast<std::uint32_t>(j)
                                        : base + 0x2000 + static_cast<std::uint32_t>((i + 16) * 256 + j);
            return fill(m, compatible_ids[j], rank, true, {model});
          }
    }
  }
  return nullptr;
}

}  // namespace tessel::windows
