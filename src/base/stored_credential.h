#pragma once
// The sign-in credential the agent keeps between runs.

#include <string>

namespace yavorn {

// Stored as one compact JSON object with the keys clientId, refreshToken, apiBase, in this
// order (the wire layer reads and writes that text).
struct StoredCredential {
  // Sent as `client_id` with every token request.
  std::string client_id;
  // The current refresh token; replaced after every successful refresh.
  std::string refresh_token;
  // The absolute base URL of the service's API.
  std::string api_base;

  bool operator==(const StoredCredential&) const = default;
};

}  // namespace yavorn
