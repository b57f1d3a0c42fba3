// The map-file job: on each run, per journaled NTFS, ReFS or CSVFS volume,
// marks in the current map file what the journal recorded since the file's
// end position and moves that position to the checkpoint taken at the
// start of the run; on the first run of a new local day the files are
// rotated and a new one begins where the old one ended. Locks: "cbj", then
// "umap", both across processes and held for the whole run, in the order
// every journal reader takes them.
#pragma once
#include <cstdint>
#include <filesystem>

#include "tessel/common/job.hpp"

namespace client::journal {

class umap_job : public tessel::job {
 public:
  umap_job();
  void execute() override;
  void archive_umap_files(const std::filesystem::path& file0);

  std::uint32_t UMapNumber = 30;
};

}  // namespace client::journal
