#pragma once
// Runs a program as a child process with pipes on its standard streams, for the end-to-end
// tests that drive the built agent.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/wait.h"

namespace yavorn::test {

struct ProcessResult {
  int exit_code = -1;  // -1 when killed by a signal or timed out
  std::string out;
  std::string err;
  bool timed_out = false;
};

struct ProcessOptions {
  std::vector<std::string> args;  // without the program name
  // Variables set (or, with no value, removed) on top of this process's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string input;  // written to standard input, which is then closed
  std::string cwd;    // empty: this process's folder
  std::chrono::milliseconds timeout{kAgentPatience};
};

// Runs `program` to its end (or kills it after the timeout) and collects its output.
ProcessResult run_process(const std::string& program, const ProcessOptions& options);

// A running child whose standard input stays open: the tests write request lines and read
// the agent's lines as they come.
class Child {
 public:
  Child(const std::string& program, const ProcessOptions& options);
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool write(const std::string& text);
  void close_stdin();
  void close_stdout();
  // The next line of standard output (without its line feed), or none at the end of the
  // stream or after the timeout.
  std::optional<std::string> read_line(
      std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Waits for the end; kills the child after the timeout. Collects the rest of stderr.
  ProcessResult wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  int pid() const { return pid_; }

 private:
  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buffer_;
  std::string err_buffer_;
  bool out_eof_ = false;
};

}  // namespace yavorn::test
