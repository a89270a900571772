#pragma once
// The three inputs of the write-back's decision table for one settled path (where it lies, how
// the local item differs from its recorded baseline, how the service's recorded side differs
// from that baseline) and the table itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/platform.h"
#include "state/entries.h"
#include "writeback/drive_paths.h"

namespace yavorn::writeback {

enum class Scope : std::uint8_t { Writable, ReadOnly, Inbox, ViewOnly };
enum class LocalChange : std::uint8_t { Same, Modified, Moved, ModifiedAndMoved, Missing, New };
enum class RemoteChange : std::uint8_t {
  Same,
  Modified,
  Moved,
  ModifiedAndMoved,
  Deleted,
  Unknown
};

enum class Decision : std::uint8_t {
  Nothing,
  ApplyRemote,
  DeleteLocal,
  Upload,
  UploadAndPropagateMove,
  PropagateMove,
  PropagateDelete,
  CreateRemote,
  ApplyRemoteMoveAndUpload,
  ApplyRemoteContentAndPropagateMove,
  ConflictCopy,
  KeepLocalAsNew,
  RescueLocal,
  RecreateLocal,
  ForgetBaseline,
  RevertLocal,
};

// The names the log fields show.
std::string_view name_of(Scope scope);
std::string_view name_of(LocalChange change);
std::string_view name_of(RemoteChange change);
std::string_view name_of(Decision decision);

struct Classification {
  Scope scope = Scope::ReadOnly;
  LocalChange local = LocalChange::Same;
  RemoteChange remote = RemoteChange::Same;
  // The recorded entity the path was matched to.
  std::optional<std::string> entity_id;

  bool operator==(const Classification&) const = default;
};

// What the service did to an entity since a queued operation's base, as the check just before
// sending found it: the operation is then not sent, and the item is decided again on this.
struct ServiceDrift {
  // `Modified`, `Moved`, `ModifiedAndMoved` or `Deleted`; `Same` when only refused.
  RemoteChange change = RemoteChange::Same;
  // The service refuses this computer's changes of it now.
  bool view_only = false;
  // Where the service has it now (an item path), its name and folder there; none when not
  // known here.
  std::optional<std::string> path{};
  std::optional<std::string> name{};
  std::optional<std::string> parent_id{};
  bool operator==(const ServiceDrift&) const = default;
};

// `ancestor` is the path's nearest recorded parent, none when it has no usable one;
// `service_change_waiting`: a change the service made to the recorded entity has not reached
// its row yet; `drift`: what a failed base check found the service to have done to the
// entity, which the row may not show yet. Reads nothing and never fails.
Classification classify(const platform::LocalItem& item,
                        const std::optional<state::EntryRow>& at_path,
                        const std::optional<state::EntryRow>& by_identity, bool entries_below,
                        const std::optional<sync::AncestorEntry>& ancestor,
                        bool service_change_waiting,
                        const std::optional<ServiceDrift>& drift = std::nullopt);

Decision decide(Scope scope, LocalChange local, RemoteChange remote);

}  // namespace yavorn::writeback
