/*
 * Reads the environment and the host name, and picks the computer name from them through
 * replaceable sources, so the choice can be run without the real system.
 */
#include "host/common/system.h"

#include <limits.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <string_view>

#include "host/common/utf16.h"

namespace yavorn::host {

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
  if (name.empty()) return std::nullopt;
  return name;
}

std::optional<std::string> computer_name(const EnvLookup& env, const HostNameSource& host_name) {
  // The conversion serves only as a UTF-8 check and its result is dropped. An empty value converts
  // successfully, so a variable set to nothing still wins over the host name.
  if (auto value = env("COMPUTERNAME"); value && to_utf16(*value)) return value;
  if (auto name = host_name(); name && !name->empty() && to_utf16(*name)) return name;
  return std::nullopt;
}

std::optional<std::string> computer_name() {
  return computer_name(process_env, system_host_name);
}

}  // namespace yavorn::host
