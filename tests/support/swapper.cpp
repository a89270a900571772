#include "support/swapper.h"

#include <pwd.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

namespace yavorn::test {

uid_t unused_uid() {
  for (uid_t uid = 23456;; ++uid)
    if (::getpwuid(uid) == nullptr) return uid;
}

bool swapper_available() {
  return ::access("/usr/bin/setpriv", X_OK) == 0 && ::access("/usr/bin/perl", X_OK) == 0;
}

Swapper::Swapper(uid_t uid, const std::string& a, const std::string& b, int rounds) {
  const std::string id = std::to_string(uid);
  const std::vector<std::string> args = {
      "/usr/bin/setpriv",
      "--reuid=" + id,
      "--regid=" + id,
      "--clear-groups",
      "/usr/bin/perl",
      "-e",
      "my ($x, $y, $n, $nr) = @ARGV; for (1 .. $n) { syscall($nr + 0, -100, $x, -100, $y, 2) }",
      a,
      b,
      std::to_string(rounds),
      std::to_string(SYS_renameat2)};
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    const char* env[] = {"HOME=/nonexistent", "XDG_STATE_HOME=/nonexistent", nullptr};
    ::execve(argv[0], argv.data(), const_cast<char* const*>(env));
    ::_exit(127);
  }
}

Swapper::~Swapper() {
  stop();
}

bool Swapper::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
  pid_ = -1;
  exited_ok_ = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  return false;
}

void Swapper::stop() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace yavorn::test
