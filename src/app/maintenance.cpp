#include "app/maintenance.h"

#include <cstdio>

namespace yavorn::app {

void unregister_all(const std::optional<std::filesystem::path>& /*data_dir*/,
                    const std::filesystem::path& /*roots_dir*/, bool /*delete_drive*/) {
  // The sync roots, the store and the credential vault this mode takes down are not built
  // yet; say so rather than report work that was not done.
  std::fputs("yavorn-sync: the maintenance mode is not available in this build\n", stderr);
}

}  // namespace yavorn::app
