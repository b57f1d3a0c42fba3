// What the serving programs share from their start: the log file beside the
// executable, the wide arguments, the storage back-ends, one instance per
// program file name, the options every one of them carries (the service
// identity, the log level limit) and the installer step.
#pragma once
#include <boost/program_options.hpp>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tessel/windows/mutex.hpp"

namespace cloud::quill {

namespace po = boost::program_options;

// Makes the platform storage back-ends (the Storage Management API and the
// Virtual Disk Service) available to the storage factory, once per process;
// until then asking for them answers that they are not available.
void install_storage_back_ends();

// Puts the executable on the machine's scanner exclusions (the Defender
// preference's ExclusionProcess), and the folder the environment value
// DAVROOT names, when set, on its ExclusionPath; each success is written to
// the log. Every failure is let go: the program runs as well without.
void add_scanner_exclusions(const std::wstring& program_path);

// Opens the log file "logs/<program name>.log" in the executable's folder,
// making the folder when it is missing, and sends Thrift's own output there
// at the debug level (5).
void open_program_log();

// The arguments after the program's own, as wide texts.
std::vector<std::wstring> wide_arguments(int argc, char** argv);

// Holds the named mutex of the executable's file name while the result
// lives. Null when another instance holds it; that was then written to the
// log and to out.
std::unique_ptr<tessel::windows::mutex> lock_single_instance(std::ostream& out);

// A wide text option whose help shows the default in UTF-8.
po::typed_value<std::wstring, wchar_t>* wide_default(const wchar_t* value);

// The --name, --display and --description options of the installer.
void add_service_identity(po::options_description& group, const wchar_t* name, const wchar_t* description);

// The largest accepted --level: 5, or the registry's MaxDebugLevel when that
// is a larger DWORD.
int max_debug_level();

// The installer's own table: help, -i, -u and the service identity.
po::options_description installer_options(const wchar_t* name, const wchar_t* description);

// Installs (-i) or removes (-u) the service the map names and writes the
// system's text of the result to out; false when neither was asked.
bool run_installer(const po::variables_map& vm, const std::wstring& program_path, std::ostream& out);

}  // namespace cloud::quill
