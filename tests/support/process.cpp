/*
 * Starts a program with pipes in place of its standard streams and moves text through them under a
 * deadline. The constructor forks and keeps the parent's pipe ends. Output gathers in buffers,
 * from which read_line takes lines and which wait hands over in its result; both read only after
 * poll reports a descriptor ready. wait also reaps the child, after which the destructor has only
 * descriptors left to close.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

extern char** environ;

namespace yavorn::test {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> merged_environment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  // Keyed by name, so a change replaces the inherited entry. The split is at the first '=':
  // `A=b=c` gives name A and value `b=c`.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry(*e);
    const auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value)
      vars[name] = *value;
    else
      vars.erase(name);
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

int spawn(const std::string& program, const ProcessOptions& options, int& in, int& out, int& err) {
  int pin[2], pout[2], perr[2];
  // Close-on-exec keeps these descriptors out of the new program, while dup2 clears the flag on
  // the copies 0, 1 and 2. Had the child inherited the write end of its own stdin, it would never
  // see its input end.
  if (pipe2(pin, O_CLOEXEC) != 0 || pipe2(pout, O_CLOEXEC) != 0 || pipe2(perr, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> argv_text{program};
  argv_text.insert(argv_text.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // Pointers are taken only once argv_text is complete, since a growing vector moves its strings
  // and could leave them dangling.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto env_text = merged_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(perr[1], 2);
    // The folder changes before execve, so a relative `program` is resolved against cwd; execve
    // does not search PATH. Status 127 stands for failure of either step.
    if (!options.cwd.empty() && chdir(options.cwd.c_str()) != 0) _exit(127);
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  close(pin[0]);
  // If the parent kept the write ends of stdout and stderr, its own reads would never reach the
  // end of those streams.
  close(pout[1]);
  close(perr[1]);
  in = pin[1];
  out = pout[0];
  err = perr[0];
  return pid;
}

// Reads what is available on `fd` into `buffer`; false at the end of the stream.
bool drain(int fd, std::string& buffer) {
  char chunk[4096];
  const ssize_t n = read(fd, chunk, sizeof chunk);
  if (n <= 0) return false;
  buffer.append(chunk, static_cast<std::size_t>(n));
  return true;
}

}  // namespace

ProcessResult run_process(const std::string& program, const ProcessOptions& options) {
  Child child(program, options);
  if (!options.input.empty()) child.write(options.input);
  child.close_stdin();
  return child.wait(options.timeout);
}

Child::Child(const std::string& program, const ProcessOptions& options) {
  // A child that ends before reading its input must not kill the test with SIGPIPE.
  signal(SIGPIPE, SIG_IGN);
  pid_ = spawn(program, options, in_, out_, err_);
}

Child::~Child() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  for (int fd : {in_, out_, err_}) {
    if (fd >= 0) close(fd);
  }
}

bool Child::write(const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

void Child::close_stdin() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

void Child::close_stdout() {
  if (out_ >= 0) close(out_);
  out_ = -1;
  out_eof_ = true;
}

std::optional<std::string> Child::read_line(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Searched before the end flag is checked, so lines already read are still handed out after
    // the stream ends: `a\nb\n` from one read yields a, then b. An unfinished last line stays
    // buffered for wait.
    const auto nl = out_buffer_.find('\n');
    if (nl != std::string::npos) {
      std::string line = out_buffer_.substr(0, nl);
      out_buffer_.erase(0, nl + 1);
      return line;
    }
    if (out_eof_) return std::nullopt;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) > 0 && !drain(out_, out_buffer_)) out_eof_ = true;
  }
}

ProcessResult Child::wait(std::chrono::milliseconds timeout) {
  ProcessResult result;
  const auto deadline = Clock::now() + timeout;
  bool err_eof = err_ < 0;
  while (!(out_eof_ && err_eof)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      result.timed_out = true;
      kill(pid_, SIGKILL);
      break;
    }
    // poll ignores a negative descriptor, so a finished stream no longer wakes the loop. Watching
    // both together keeps a child from stalling on one full pipe while the other is read.
    pollfd fds[2] = {{out_eof_ ? -1 : out_, POLLIN, 0}, {err_eof ? -1 : err_, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    if (fds[0].revents != 0 && !drain(out_, out_buffer_)) out_eof_ = true;
    if (fds[1].revents != 0 && !drain(err_, err_buffer_)) err_eof = true;
  }
  int status = 0;
  waitpid(pid_, &status, 0);
  // Once reaped, the number may be reused; clearing it keeps the destructor from killing an
  // unrelated process.
  pid_ = -1;
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = std::move(out_buffer_);
  result.err = std::move(err_buffer_);
  return result;
}

}  // namespace yavorn::test
