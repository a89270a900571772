#include "writeback/records.h"

namespace yavorn::writeback {

nlohmann::json Transfer::serialize() const {
  return {{"organisationId", organisation_id},
          {"path", path},
          {"name", name},
          {"sent", sent},
          {"total", total}};
}

nlohmann::json RefusedUpload::serialize() const {
  return {{"organisationId", organisation_id},
          {"path", path},
          {"name", name},
          {"at", at},
          {"message", message}};
}

}  // namespace yavorn::writeback
