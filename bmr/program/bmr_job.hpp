// A feature package: a zip archive named by the lower-case MD5 of its bytes,
// downloaded, checked, unpacked into "<DAVROOT>\<name>" and set up by its
// run.cmd (install), or taken down by its remove.cmd and deleted (remove).
// The outcome shows only in the installed list of the handler and the log.
#pragma once
#include <filesystem>
#include <set>
#include <string>

#include "tessel/common/job.hpp"

namespace bmr {

class winpe_service_handler;

// 32 lower-case hexadecimal characters: the only names a package may have,
// so that a name can never reach outside the packages' folder.
bool is_feature_name(const std::string& name);

// The folder the packages are unpacked below: DAVROOT, else the program folder.
std::filesystem::path packages_folder();

class bmr_job : public tessel::job {
 public:
  bmr_job(winpe_service_handler* handler, std::set<std::string> urls, std::string feature, int operation);
  void execute() override;
  void install_package(const std::filesystem::path& folder);
  void remove_package(const std::filesystem::path& folder);

 private:
  std::set<std::string> urls_;
  std::string feature_;
  int operation_;
  winpe_service_handler* handler_;
};

// Deletes the folder with everything in it; when that fails, leaves it to
// the command interpreter's "rd /s /q" without waiting.
void remove_folder_tree(const std::filesystem::path& folder);

}  // namespace bmr
