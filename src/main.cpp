// The process entry: everything of the agent mode, and the version and maintenance modes it
// leads to, lives in the app layer.
#include <malloc.h>

#include "app/startup.h"

int main(int argc, char** argv) {
#ifdef M_ARENA_MAX
  // One allocator arena for every thread. With an arena per thread, each keeps what was freed
  // in it: while a first projection makes a whole drive, the pass, the watcher and the intake
  // each held tens of megabytes that the others could not reuse.
  mallopt(M_ARENA_MAX, 1);
#endif
  return yavorn::app::run_agent(argc, argv);
}
