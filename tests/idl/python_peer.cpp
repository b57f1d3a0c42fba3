/*
 * Starts a Python script as a child process, gathers its two output streams through one pipe until
 * they close, then reaps it and returns exit code and text.
 */
#include "python_peer.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

namespace idl_test {

peer_result run_python_peer(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv_text = {IDL_PEER_PYTHON, std::string(IDL_PEER_SCRIPTS) + "/" + script, "--gen", IDL_PEER_PY};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // The pointers borrow from argv_text, so it must not change once this loop has run.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int pipe_fd[2];
  peer_result result;
  if (::pipe2(pipe_fd, O_CLOEXEC) != 0) return result;
  pid_t pid = ::fork();
  if (pid < 0) {
    ::close(pipe_fd[0]);
    ::close(pipe_fd[1]);
    return result;
  }
  if (pid == 0) {
    ::dup2(pipe_fd[1], 1);
    ::dup2(pipe_fd[1], 2);
    ::execv(IDL_PEER_PYTHON, argv.data());
    ::_exit(127);
  }
  ::close(pipe_fd[1]);
  char buf[4096];
  // Drained before waitpid: a child blocked on a full pipe would never exit.
  for (;;) {
    ssize_t n = ::read(pipe_fd[0], buf, sizeof buf);
    if (n > 0) {
      result.output.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal has no exit status and reports -1; a failed execv reports 127.
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace idl_test
