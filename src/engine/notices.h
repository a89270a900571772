#pragma once
// The English notices of the launch summary and of withdrawals: a singular sentence with the
// digit 1 for a count of 1, a plural one with the number otherwise.

#include <cstdint>
#include <string>
#include <string_view>

#include "engine/records.h"

namespace yavorn::ipc {

// The restored, refused and changes sentences (those with a count above 0), joined by one
// blank; empty when all three counts are 0.
std::string launch_notice(const engine::LaunchSummary& summary);

// The notice of a project unticked on this computer.
std::string removal_notice(std::string_view project, std::string_view organisation,
                           std::string_view kept_path, std::uint64_t kept);

// The notice of a whole drive taken off this computer.
std::string drive_withdrawal_notice(std::string_view organisation, std::string_view kept_path,
                                    std::uint64_t kept);

// The notice of a project whose access was withdrawn.
std::string project_withdrawal_notice(std::string_view project, std::string_view organisation,
                                      std::string_view kept_path, std::uint64_t kept);

}  // namespace yavorn::ipc
