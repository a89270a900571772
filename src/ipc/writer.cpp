/*
 * Moves values from the queue to the output one by one, until either end gives out.
 */
#include "ipc/writer.h"

#include <nlohmann/json.hpp>

#include "ipc/messages.h"

namespace yavorn::ipc {

void write_out(EventReceiver& receiver, Output& output) {
  while (auto value = receiver.pop()) {
    if (!output.write_all(to_line(*value))) {
      receiver.close();
      return;
    }
    output.flush();
  }
}

}  // namespace yavorn::ipc
