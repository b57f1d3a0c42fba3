// Downloading and running the scripts that the management console hands to
// jobs (the script job's archive, a provision's pre- and post-scripts).
//
// Downloads go over HTTPS with the server's certificate and host name
// verified; plain HTTP is refused unless the registry value
// "AllowPlainScriptDownload" (DWORD, under Software\Orvane of the local
// machine) is 1. "ScriptCAFile" (text) names an extra file of trusted
// certificates; "ScriptTimeout" (DWORD, seconds, default 3600) bounds the
// run of an archive's "run.cmd". An archive entry that would leave the
// extraction folder refuses the whole archive. Here "run.cmd" is run by
// /bin/sh.
#pragma once
#include <cstdint>
#include <set>
#include <string>

namespace server::scripts {

struct settings {
  bool allow_plain = false;
  std::string ca_file;
  std::uint32_t timeout_seconds = 3600;
};

settings read_settings();

// Downloads the address into the file (replacing it): the HTTP status, or 0
// when no answer came or the body could not be written whole.
long download(const std::string& address, const std::wstring& target);

// Tries the non-empty addresses in ascending order until one answers 200;
// a failed attempt is logged with its status and its partial file deleted.
// `what` names the file in the log lines ("script", "pre-script", ...).
// True when the file was downloaded.
bool download_first(const std::set<std::string>& addresses, const std::wstring& target, const std::wstring& what);

enum class run_result { not_run, succeeded, failed };

struct run_outcome {
  run_result result = run_result::not_run;
  std::wstring output;     // run.cmd's standard output
  std::uint32_t code = 0;  // the error of a failed run
};

// Unpacks the archive into a fresh temporary folder, runs its top-level
// "run.cmd" (bounded by ScriptTimeout unless `unbounded`) and removes the
// folder again. Nothing
// runs (not_run) when the archive is missing or cannot be opened, when an
// entry would leave the folder, or when there is no run.cmd. Raises
// nothing.
run_outcome run_archive(const std::wstring& archive, bool unbounded = false);

}  // namespace server::scripts
