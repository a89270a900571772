/*
 * Works out what to do about one path from the local item, the rows matched to it and its nearest
 * recorded parent. classify lets judged_by_row derive scope, local change and remote change, then
 * adds what a base check found; decide turns the three values into a Decision. The rows alone only
 * yield Same, Modified or Unknown for the service's side, so Moved and Deleted come in through the
 * drift. No state is kept between calls.
 */
#include "writeback/classify.h"

#include <array>

namespace yavorn::writeback {

namespace {

using state::EntityType;

// The ancestor is asked before the row's own type: a ProjectDocument row lying inside an inbox
// gives Inbox, and elsewhere ReadOnly.
Scope scope_of(const state::EntryRow& e, const std::optional<sync::AncestorEntry>& ancestor) {
  if (ancestor && ancestor->area == sync::AncestorArea::ProjectInbox) return Scope::Inbox;
  switch (e.entity_type) {
    case EntityType::ProjectRoot:
    case EntityType::ProjectDocument:
      return Scope::ReadOnly;
    case EntityType::ProjectInbox:
      return Scope::Inbox;
    default:
      return e.read_only ? Scope::ViewOnly : Scope::Writable;
  }
}

// Used when no row describes the item itself. Having no usable parent counts as ReadOnly, which
// makes decide answer RevertLocal for a new item instead of CreateRemote.
Scope scope_of(const std::optional<sync::AncestorEntry>& ancestor) {
  if (!ancestor) return Scope::ReadOnly;
  switch (ancestor->area) {
    case sync::AncestorArea::WritableFolder:
      return Scope::Writable;
    case sync::AncestorArea::ReadOnlyFolder:
      return Scope::ViewOnly;
    case sync::AncestorArea::ProjectInbox:
      return Scope::Inbox;
    case sync::AncestorArea::ProjectTree:
      break;
  }
  return Scope::ReadOnly;
}

// The item is the placeholder made for the row: its record is there and names the entity.
bool still_projected(const platform::LocalItem& item, const state::EntryRow& e) {
  return item.is_placeholder == platform::PlaceholderKnown::Yes && item.entity &&
         *item.entity == e.entity_id;
}

// The service's recorded content against the local baseline.
RemoteChange service_side(const state::EntryRow& e) {
  // Checksums settle it when both are known, and sizes are only the fallback. Sizes of 10 and 12
  // give Modified; with a value missing on either side the answer is Same.
  if (e.local_checksum && e.checksum) {
    return *e.local_checksum != *e.checksum ? RemoteChange::Modified : RemoteChange::Same;
  }
  if (e.local_size && e.size && *e.local_size != *e.size) return RemoteChange::Modified;
  return RemoteChange::Same;
}

}  // namespace

std::string_view name_of(Scope scope) {
  // Indexed by the enumerator's value, as in the overloads below, so the order must follow the
  // enum's declaration. A new enumerator needs its name at the same position, or the index runs
  // past the end.
  static constexpr std::array<std::string_view, 4> names = {"Writable", "ReadOnly", "Inbox",
                                                            "ViewOnly"};
  return names[static_cast<std::size_t>(scope)];
}

std::string_view name_of(LocalChange change) {
  static constexpr std::array<std::string_view, 6> names = {
      "Same", "Modified", "Moved", "ModifiedAndMoved", "Missing", "New"};
  return names[static_cast<std::size_t>(change)];
}

std::string_view name_of(RemoteChange change) {
  static constexpr std::array<std::string_view, 6> names = {
      "Same", "Modified", "Moved", "ModifiedAndMoved", "Deleted", "Unknown"};
  return names[static_cast<std::size_t>(change)];
}

std::string_view name_of(Decision decision) {
  static constexpr std::array<std::string_view, 16> names = {"Nothing",
                                                             "ApplyRemote",
                                                             "DeleteLocal",
                                                             "Upload",
                                                             "UploadAndPropagateMove",
                                                             "PropagateMove",
                                                             "PropagateDelete",
                                                             "CreateRemote",
                                                             "ApplyRemoteMoveAndUpload",
                                                             "ApplyRemoteContentAndPropagateMove",
                                                             "ConflictCopy",
                                                             "KeepLocalAsNew",
                                                             "RescueLocal",
                                                             "RecreateLocal",
                                                             "ForgetBaseline",
                                                             "RevertLocal"};
  return names[static_cast<std::size_t>(decision)];
}

namespace {

Classification judged_by_row(const platform::LocalItem& item,
                             const std::optional<state::EntryRow>& at_path,
                             const std::optional<state::EntryRow>& by_identity, bool entries_below,
                             const std::optional<sync::AncestorEntry>& ancestor,
                             bool service_change_waiting);

// The service's side once what the check found is added to what the row shows.
RemoteChange with_drift(RemoteChange recorded, RemoteChange found) {
  if (found == RemoteChange::Deleted || recorded == RemoteChange::Deleted) {
    return RemoteChange::Deleted;
  }
  const auto modified = [](RemoteChange r) {
    return r == RemoteChange::Modified || r == RemoteChange::ModifiedAndMoved;
  };
  const auto moved = [](RemoteChange r) {
    return r == RemoteChange::Moved || r == RemoteChange::ModifiedAndMoved;
  };
  // The two sides are combined, not replaced: a row showing Modified and a check that found Moved
  // give ModifiedAndMoved. If neither reports an edit or a move, the recorded value passes
  // through.
  const bool m = modified(recorded) || modified(found);
  const bool v = moved(recorded) || moved(found);
  if (m && v) return RemoteChange::ModifiedAndMoved;
  if (v) return RemoteChange::Moved;
  return m ? RemoteChange::Modified : recorded;
}

}  // namespace

Classification classify(const platform::LocalItem& item,
                        const std::optional<state::EntryRow>& at_path,
                        const std::optional<state::EntryRow>& by_identity, bool entries_below,
                        const std::optional<sync::AncestorEntry>& ancestor,
                        bool service_change_waiting, const std::optional<ServiceDrift>& drift) {
  Classification c =
      judged_by_row(item, at_path, by_identity, entries_below, ancestor, service_change_waiting);
  // Only a change made here is judged against the service's; an unchanged item is the
  // pass's to bring up to date.
  if (!drift || !c.entity_id || c.local == LocalChange::Same || c.local == LocalChange::New) {
    return c;
  }
  // A refusal only narrows Writable. Inbox and ReadOnly keep their own value, because revert_local
  // undoes changes differently for each.
  if (drift->view_only && c.scope == Scope::Writable) c.scope = Scope::ViewOnly;
  // Missing items get here too: one removed on both sides ends as ForgetBaseline, where the row
  // alone could have led to PropagateDelete.
  c.remote = with_drift(c.remote, drift->change);
  return c;
}

namespace {

Classification judged_by_row(const platform::LocalItem& item,
                             const std::optional<state::EntryRow>& at_path,
                             const std::optional<state::EntryRow>& by_identity, bool entries_below,
                             const std::optional<sync::AncestorEntry>& ancestor,
                             bool service_change_waiting) {
  // Identity goes before path: an item known under another path is a move, even if a different row
  // sits at its new path. Matching by path first would judge it against the wrong entity.
  if (item.exists && by_identity && by_identity->path != item.path) {
    const bool modified = sync::compare_with_baseline(*by_identity, item);
    Classification c;
    c.local = modified ? LocalChange::ModifiedAndMoved : LocalChange::Moved;
    c.scope = scope_of(*by_identity, ancestor);
    if (!has_baseline(*by_identity)) {
      // Never read here: as at its own path, a save over the placeholder made for the row is
      // judged against the row.
      const bool projected = still_projected(item, *by_identity) && !service_change_waiting;
      c.remote = modified && !projected ? RemoteChange::Modified : RemoteChange::Same;
    } else {
      c.remote = service_side(*by_identity);
    }
    c.entity_id = by_identity->entity_id;
    return c;
  }
  if (item.exists && at_path) {
    Classification c;
    c.scope = scope_of(*at_path, ancestor);
    c.entity_id = at_path->entity_id;
    // For an unchanged item both sides keep their Same defaults, even if the row shows newer
    // service content, and decide answers Nothing.
    if (sync::compare_with_baseline(*at_path, item)) {
      c.local = LocalChange::Modified;
      if (has_baseline(*at_path)) {
        c.remote = service_side(*at_path);
      } else if (still_projected(item, *at_path)) {
        // Never read here, so no baseline: the row holds what was projected, and the service
        // changed nothing since unless a change of it is still waiting to be applied.
        c.remote = service_change_waiting ? RemoteChange::Modified : RemoteChange::Same;
      } else {
        // Neither a baseline nor the row's placeholder ties these bytes to a service version, so a
        // change there is assumed; in a writable folder that leads to ConflictCopy, which keeps
        // both.
        c.remote = RemoteChange::Modified;
      }
    }
    return c;
  }
  if (item.exists) {
    Classification c;
    // A folder with no usable parent, or one in the project tree with entries below it, is only a
    // way to other items. It returns with the defaults, so decide answers Nothing, while a file in
    // the same place becomes New.
    const bool route =
        !ancestor || (ancestor->area == sync::AncestorArea::ProjectTree && entries_below);
    if (item.is_directory && route) return c;
    c.scope = scope_of(ancestor);
    c.local = LocalChange::New;
    c.remote = RemoteChange::Unknown;
    return c;
  }
  Classification c;
  // With neither an item nor a row, local stays Same and there is nothing to do.
  if (at_path) {
    c.scope = scope_of(*at_path, ancestor);
    c.local = LocalChange::Missing;
    c.remote = service_side(*at_path);
    c.entity_id = at_path->entity_id;
    return c;
  }
  c.scope = scope_of(ancestor);
  return c;
}

}  // namespace

Decision decide(Scope scope, LocalChange local, RemoteChange remote) {
  using D = Decision;
  const auto r = static_cast<std::size_t>(remote);
  // The scope plays no part for an unchanged item: no local change could be lost by following the
  // service.
  if (local == LocalChange::Same) {
    static constexpr std::array<D, 6> row = {D::Nothing,     D::ApplyRemote, D::ApplyRemote,
                                             D::ApplyRemote, D::DeleteLocal, D::Nothing};
    return row[r];
  }
  // New must be answered here: its index into the table below would be 4, and the rows end at 3.
  if (local == LocalChange::New) {
    if (scope == Scope::Writable || scope == Scope::Inbox) return D::CreateRemote;
    return D::RevertLocal;
  }
  if (scope == Scope::Writable) {
    // Rows are Modified, Moved, ModifiedAndMoved and Missing, hence the minus one; columns follow
    // RemoteChange. Modified on both sides reads table[0][1], ConflictCopy; Missing here and
    // Deleted there reads table[3][4], ForgetBaseline. Reordering either enum changes the answers
    // without a compile error.
    static constexpr std::array<std::array<D, 6>, 4> table = {{
        {D::Upload, D::ConflictCopy, D::ApplyRemoteMoveAndUpload, D::ConflictCopy,
         D::KeepLocalAsNew, D::Nothing},
        {D::PropagateMove, D::ApplyRemoteContentAndPropagateMove, D::ApplyRemote, D::ApplyRemote,
         D::KeepLocalAsNew, D::Nothing},
        {D::UploadAndPropagateMove, D::ConflictCopy, D::ApplyRemoteMoveAndUpload, D::ConflictCopy,
         D::KeepLocalAsNew, D::Nothing},
        {D::PropagateDelete, D::RecreateLocal, D::RecreateLocal, D::RecreateLocal,
         D::ForgetBaseline, D::Nothing},
    }};
    return table[static_cast<std::size_t>(local) - 1][r];
  }
  // Outside writable folders a recorded item's change is never sent. If the service deleted the
  // item, edited bytes are rescued, while an item that was only moved is deleted. The default case
  // is Missing, as Same and New have returned above.
  switch (local) {
    case LocalChange::Modified:
    case LocalChange::ModifiedAndMoved:
      return remote == RemoteChange::Deleted ? D::RescueLocal : D::RevertLocal;
    case LocalChange::Moved:
      return remote == RemoteChange::Deleted ? D::DeleteLocal : D::RevertLocal;
    default:
      return remote == RemoteChange::Deleted ? D::ForgetBaseline : D::RecreateLocal;
  }
}

}  // namespace yavorn::writeback
