/*
 * Holds the JSON field tables for organisations and drive projects, and hands the reading to the
 * shared record reader. Each `deserialize` reads one record by its table, while each `read_list`
 * reads a bare array of them. Failures come back as false, with the message and offset kept in the
 * reader.
 */
#include "wire/organisation.h"

#include <array>

#include "wire/record_reader.h"

namespace yavorn::wire {

// When `desktopDriveEnabled` is absent from an object the member is not touched, so a fresh record
// keeps false.
template <>
struct RecordTraits<Organisation> {
  static constexpr std::string_view name = "Organisation";
  static constexpr std::array fields = {
      required<&Organisation::id>("id"),
      required<&Organisation::name>("name"),
      defaulted<&Organisation::desktop_drive_enabled>("desktopDriveEnabled"),
  };
};

// The list may be absent: `{}` is accepted and leaves the vector as the caller passed it.
template <>
struct RecordTraits<OrganisationsResponse> {
  static constexpr std::string_view name = "OrganisationsResponse";
  static constexpr std::array fields = {
      defaulted<&OrganisationsResponse::organisations>("organisations"),
  };
};

template <>
struct RecordTraits<DriveProject> {
  static constexpr std::string_view name = "DriveProject";
  static constexpr std::array fields = {
      required<&DriveProject::id>("id"),
      required<&DriveProject::name>("name"),
      required<&DriveProject::folder_name>("folderName"),
  };
};

// Here the list is required, unlike in `OrganisationsResponse`: `{}` is refused as a missing
// field, whereas `{"projects":[]}` is a valid empty answer.
template <>
struct RecordTraits<DriveProjectsResponse> {
  static constexpr std::string_view name = "DriveProjectsResponse";
  static constexpr std::array fields = {
      required<&DriveProjectsResponse::projects>("projects"),
  };
};

bool Organisation::deserialize(JsonReader& r, Organisation& out) {
  return read_record(r, out);
}
bool Organisation::read_list(JsonReader& r, std::vector<Organisation>& out) {
  return read_value(r, out);
}
bool OrganisationsResponse::deserialize(JsonReader& r, OrganisationsResponse& out) {
  return read_record(r, out);
}
bool DriveProject::deserialize(JsonReader& r, DriveProject& out) {
  return read_record(r, out);
}
bool DriveProject::read_list(JsonReader& r, std::vector<DriveProject>& out) {
  return read_value(r, out);
}
bool DriveProjectsResponse::deserialize(JsonReader& r, DriveProjectsResponse& out) {
  return read_record(r, out);
}

}  // namespace yavorn::wire
