// A job that ends with its process, as a Windows job object created with
// JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE that a process assigns itself to:
// every child started with child_process::spawn after the job is entered
// (except one that starts a session of its own, a background service)
// belongs to it, and when the process ends, however it ends (kill -9
// included), what of the job still runs is killed.
//
// Here a warden process, forked when the job is entered, holds the list of
// the job's children (their process groups); the end of the job's process
// closes the pipe the warden reads, and the warden kills them. Every child
// of the job also holds the job's token (an anonymous file, its fifth
// descriptor), and passes it on to its own children: the warden then kills
// every process that still holds it, a child started in the instant before
// the warden heard of it, and the children's children, included. A lock file
// marks the job across starts: the process, the warden and every child of
// the job hold it, so that entering the job again on the same file waits
// until nothing of the earlier job still runs.
#pragma once
#include <sys/types.h>

#include <filesystem>

namespace platform::process {

// Enters the job of this process (once; later calls return true at once).
// Waits until no process of an earlier job on lock_file still runs. False,
// with nothing entered, when the lock file or the warden cannot be made.
bool enter_kill_on_close_job(const std::filesystem::path& lock_file);
// Whether this process is in a job.
bool in_kill_on_close_job();

namespace job_detail {
// The descriptor of the lock that the job's children hold (-1: no job).
int lock_descriptor();
// The descriptor of the job's token, which they hold too (-1: none).
int token_descriptor();
// The warden learns of a child of the job (its group when it leads one)
// and of its end.
void added(pid_t pid, bool leads_group);
void ended(pid_t pid);
}  // namespace job_detail

}  // namespace platform::process
