// How storage::get builds the platform back-ends. The Storage Management
// API and Virtual Disk Service back-ends live in their own sources and are
// installed here; until one is installed, asking for it raises
// storage::exception. The operating-system query is replaceable too, so
// that the choice by version can be shown for any version.
#pragma once
#include <functional>
#include <memory>
#include <string>

#include "tessel/windows/storage/storage.hpp"

namespace tessel::windows {

// Builds a back-end for (host, domain, user name, password).
using storage_builder = std::function<std::shared_ptr<storage>(const std::wstring& host, const std::wstring& domain,
                                                               const std::wstring& user, const std::wstring& password)>;
// The host's Windows version (major, minor) for (host, full user text,
// password); raises what the query raises.
using os_version_query = std::function<std::pair<int, int>(const std::wstring& host, const std::wstring& user,
                                                          const std::wstring& password)>;

struct storage_factory_parts {
  storage_builder vds;   // Virtual Disk Service back-end
  storage_builder msft;  // Storage Management API back-end
  os_version_query os_version;  // empty: Win32_OperatingSystem through WMI
};

// Installs the parts (empty members: the defaults); returns the old ones.
storage_factory_parts set_storage_factory_parts(storage_factory_parts parts);
storage_factory_parts get_storage_factory_parts();
// Installs one builder when none is installed in its place.
void install_storage_builder(storage_builder storage_factory_parts::*slot, storage_builder builder);

}  // namespace tessel::windows
