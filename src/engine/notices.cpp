/*
 * Turns counts, names and paths into the English messages that the engine stores with its launch
 * summary and withdrawals. launch_notice builds up to three independent sentences and joins them,
 * while each of the other functions picks one of three wordings by whether 0, 1 or more changed
 * files were kept. No state is held here, so the engine has to call launch_notice again whenever
 * the counts change.
 */
#include "engine/notices.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <vector>

namespace yavorn::ipc {

std::string launch_notice(const engine::LaunchSummary& summary) {
  std::vector<std::string> sentences;
  // A count of 0 matches neither branch and adds no sentence. With restored 2, refused 0 and
  // changes 1, the notice is the plural restored sentence followed by the singular changes
  // sentence.
  if (summary.restored == 1) {
    sentences.emplace_back(
        "1 item deleted while Yavorn was closed was put back. Delete it again while Yavorn is "
        "running.");
  } else if (summary.restored > 1) {
    sentences.push_back(fmt::format(
        "{} items deleted while Yavorn was closed were put back. Delete them again while Yavorn "
        "is running.",
        summary.restored));
  }
  if (summary.refused == 1) {
    sentences.emplace_back(
        "1 item added to a project folder was not accepted. Use the project's _Inbox.");
  } else if (summary.refused > 1) {
    sentences.push_back(fmt::format(
        "{} items added to project folders were not accepted. Use each project's _Inbox.",
        summary.refused));
  }
  if (summary.changes == 1) {
    sentences.emplace_back("1 change made while Yavorn was closed is being sent.");
  } else if (summary.changes > 1) {
    sentences.push_back(
        fmt::format("{} changes made while Yavorn was closed are being sent.", summary.changes));
  }
  // Joining puts the blank only between sentences, so a single one has no stray space and an empty
  // list gives an empty string.
  return fmt::format("{}", fmt::join(sentences, " "));
}

std::string removal_notice(std::string_view project, std::string_view organisation,
                           std::string_view kept_path, std::uint64_t kept) {
  // This sentence opens all three forms; a count above 0 adds a second one that names the folder,
  // and `kept_path` is otherwise unused.
  const std::string first =
      fmt::format("{} in {} was removed from this computer, as you asked.", project, organisation);
  if (kept == 0) return first;
  if (kept == 1) return fmt::format("{} 1 file you changed was kept in {}.", first, kept_path);
  return fmt::format("{} {} files you changed were kept in {}.", first, kept, kept_path);
}

std::string drive_withdrawal_notice(std::string_view organisation, std::string_view kept_path,
                                    std::uint64_t kept) {
  // Only this form says that the folder was removed. When files were kept, the message says where
  // they are instead.
  if (kept == 0) {
    return fmt::format(
        "You no longer have access to {}, so its Yavorn Drive folder was removed from this "
        "computer.",
        organisation);
  }
  if (kept == 1) {
    return fmt::format("You no longer have access to {}. 1 file you changed was kept in {}.",
                       organisation, kept_path);
  }
  // The placeholders are filled by position, so the count must come before the path here, unlike
  // in the parameter list.
  return fmt::format("You no longer have access to {}. {} files you changed were kept in {}.",
                     organisation, kept, kept_path);
}

std::string project_withdrawal_notice(std::string_view project, std::string_view organisation,
                                      std::string_view kept_path, std::uint64_t kept) {
  // The same three cases as for a whole drive, with the project named before its organisation.
  if (kept == 0) {
    return fmt::format(
        "You no longer have access to {} in {}, so its folder was removed from this computer.",
        project, organisation);
  }
  if (kept == 1) {
    return fmt::format("You no longer have access to {} in {}. 1 file you changed was kept in {}.",
                       project, organisation, kept_path);
  }
  return fmt::format("You no longer have access to {} in {}. {} files you changed were kept in {}.",
                     project, organisation, kept, kept_path);
}

}  // namespace yavorn::ipc
