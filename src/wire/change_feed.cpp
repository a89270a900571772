/*
 * Turns JSON from the change feed and the drive listing into structs by means of tables. Each
 * `RecordTraits` specialisation ties JSON keys to members and says how a key may be missing, and
 * the `deserialize` functions hand the work to the shared `read_record`, which is driven by the
 * table of its type. The specialisations have to stand before the functions that use them.
 */
#include "wire/change_feed.h"

#include <array>

#include "wire/record_reader.h"

namespace yavorn::wire {

namespace {
// The order must match the enumerators of `ChangeType`, because both directions cast between the
// index and the enum.
constexpr std::array<std::string_view, 2> kChangeTypeTexts = {"upsert", "delete"};
}  // namespace

// Keep the rows in the struct's member order, since `match_key` reports a key by its position.
template <>
struct RecordTraits<DeltaChange> {
  static constexpr std::string_view name = "DeltaChange";
  static constexpr std::array fields = {
      required<&DeltaChange::entity_type>("entityType"),
      required<&DeltaChange::entity_id>("entityId"),
      required<&DeltaChange::change_type>("changeType"),
      optional<&DeltaChange::project_id>("projectId"),
      optional<&DeltaChange::parent_folder_id>("parentFolderId"),
      optional<&DeltaChange::name>("name"),
      optional<&DeltaChange::path>("path"),
  };
};

template <>
struct RecordTraits<DeltaPage> {
  static constexpr std::string_view name = "DeltaPage";
  static constexpr std::array fields = {
      required<&DeltaPage::cursor>("cursor"),
      defaulted<&DeltaPage::resync>("resync"),
      defaulted<&DeltaPage::changes>("changes"),
      defaulted<&DeltaPage::has_more>("hasMore"),
      optional<&DeltaPage::organisation_writable>("organisationWritable"),
      optional<&DeltaPage::access_key>("accessKey"),
  };
};

template <>
struct RecordTraits<TreePage> {
  static constexpr std::string_view name = "TreePage";
  static constexpr std::array fields = {
      defaulted<&TreePage::entries>("entries"),
      optional<&TreePage::cursor>("cursor"),
  };
};

std::string_view change_type_text(ChangeType type) {
  return kChangeTypeTexts[static_cast<std::size_t>(type)];
}

bool read_value(JsonReader& r, ChangeType& out) {
  std::size_t index = 0;
  // On failure `out` keeps its earlier value.
  if (!read_enum(r, kChangeTypeTexts, index)) return false;
  out = static_cast<ChangeType>(index);
  return true;
}

bool DeltaChange::deserialize(JsonReader& r, DeltaChange& out) {
  return read_record(r, out);
}
std::optional<std::size_t> DeltaChange::match_key(std::string_view key) {
  // The qualification is needed: inside the class the member of the same name hides the
  // namespace's template.
  return wire::match_key<DeltaChange>(key);
}
bool DeltaChange::read_list(JsonReader& r, std::vector<DeltaChange>& out) {
  return read_value(r, out);
}
bool DeltaPage::deserialize(JsonReader& r, DeltaPage& out) {
  return read_record(r, out);
}
bool TreePage::deserialize(JsonReader& r, TreePage& out) {
  return read_record(r, out);
}

}  // namespace yavorn::wire
