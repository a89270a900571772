#include <csignal>
#include <cstdio>

#include <fmt/format.h>

#include "app/args.h"

int main(int argc, char** argv) {
  // A closed pipe must fail the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  auto args = yavorn::app::parse_args(argc, argv);
  if (!args) {
    std::fputs(fmt::format("yavorn-sync: {}\n", args.error()).c_str(), stderr);
    return 2;
  }
  return 0;
}
