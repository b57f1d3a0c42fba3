// Runs a Python helper of this folder with the code generated from the
// interface definition on its path; standard output and error together.
#pragma once
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bmr_test {

struct peer_run {
  int exit_code = -1;
  std::string output;
};

inline peer_run run_peer(const std::string& script, const std::vector<std::string>& arguments) {
  std::vector<std::string> text = {BMR_PEER_PYTHON, std::string(BMR_PEER_SCRIPTS) + "/" + script, BMR_PEER_PY};
  text.insert(text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (auto& a : text) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  peer_run r;
  if (::pipe(fds) != 0) return r;
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::close(fds[0]);
    ::execv(BMR_PEER_PYTHON, argv.data());
    ::_exit(127);
  }
  ::close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.output.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace bmr_test
