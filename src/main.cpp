// The process entry: everything of the agent mode, and the version and maintenance modes it
// leads to, lives in the app layer.
#include "app/startup.h"

int main(int argc, char** argv) {
  return yavorn::app::run_agent(argc, argv);
}
