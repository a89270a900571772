// yavorn-reads: serves other programs' reads of online-only files to the agents, as root.
#include <cstdio>

#include "reads/service.h"

int main(int argc, char** argv) {
  yavorn::reads::Options options;
  if (auto error = yavorn::reads::parse_arguments(argc, argv, options)) {
    std::fprintf(stderr, "yavorn-reads: %s\n", error->c_str());
    return 2;
  }
  return yavorn::reads::run(options);
}
