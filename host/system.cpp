/*
 * Finds a name for this computer: the COMPUTERNAME variable first, then the system's host name,
 * each accepted only as valid UTF-8. The choice takes both sources as callables, so it can run
 * without the real environment, and the form without arguments passes in the real ones.
 */
#include "host/system.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

namespace yavorn::host {

namespace {

// The host layer sits below the agent's UTF-8 helpers, so it keeps its own strict check:
// no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c0 = static_cast<unsigned char>(text[i]);
    if (c0 < 0x80) {
      ++i;
      continue;
    }
    std::size_t need = 0;
    // Only the first byte after the lead has a narrower range: E0 80 would be an overlong form,
    // and ED A0 would begin a surrogate.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c0 >= 0xC2 && c0 <= 0xDF) {
      need = 1;
    } else if (c0 >= 0xE0 && c0 <= 0xEF) {
      need = 2;
      if (c0 == 0xE0) lo = 0xA0;
      if (c0 == 0xED) hi = 0x9F;
    } else if (c0 >= 0xF0 && c0 <= 0xF4) {
      need = 3;
      if (c0 == 0xF0) lo = 0x90;
      if (c0 == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // Refuses a sequence cut off by the end of the text: E2 82 alone has one byte left where two
    // are needed.
    if (text.size() - i - 1 < need) return false;
    for (std::size_t k = 1; k <= need; ++k) {
      const auto c = static_cast<unsigned char>(text[i + k]);
      if (c < (k == 1 ? lo : 0x80) || c > (k == 1 ? hi : 0xBF)) return false;
    }
    i += need + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> process_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::optional<std::string> system_host_name() {
  std::array<char, HOST_NAME_MAX + 1> buffer{};
  if (gethostname(buffer.data(), buffer.size() - 1) != 0) return std::nullopt;
  // A name cut to fit the buffer may lack its terminator.
  buffer.back() = '\0';
  std::string name(buffer.data());
  // An empty host name counts as none.
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> computer_name(const EnvLookup& env, const HostNameSource& host_name) {
  if (auto value = env("COMPUTERNAME"); value && valid_utf8(*value)) return value;
  if (auto name = host_name(); name && !name->empty() && valid_utf8(*name)) return name;
  return std::nullopt;
}

std::optional<std::string> computer_name() {
  return computer_name(process_env, system_host_name);
}

}  // namespace yavorn::host
