#pragma once
// Facts about this computer that Windows keeps for every process and Linux does not.

#include <functional>
#include <optional>
#include <string>

namespace yavorn::host {

// The raw value of an environment variable, or none when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
// The computer's host name, or none when the system gives none.
using HostNameSource = std::function<std::optional<std::string>()>;

// The process environment (getenv).
std::optional<std::string> process_env(const char* name);

// The system's host name (gethostname); none when the call fails or the name is empty.
std::optional<std::string> system_host_name();

// The computer name Windows keeps in `COMPUTERNAME`: that variable when it is set and valid
// UTF-8 (even when empty), else the host name when it is valid UTF-8 and not empty, else none.
std::optional<std::string> computer_name(const EnvLookup& env, const HostNameSource& host_name);
std::optional<std::string> computer_name();

}  // namespace yavorn::host
