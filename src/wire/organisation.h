#pragma once
// The user's organisations and a drive's projects.

#include <string>
#include <vector>

#include "wire/json_reader.h"

namespace yavorn::wire {

struct Organisation {
  std::string id;
  std::string name;
  bool desktop_drive_enabled = false;

  static bool deserialize(JsonReader& r, Organisation& out);
  // A JSON array of organisations, in its order; the first that fails ends the list.
  static bool read_list(JsonReader& r, std::vector<Organisation>& out);

  bool operator==(const Organisation&) const = default;
};

struct OrganisationsResponse {
  std::vector<Organisation> organisations;

  static bool deserialize(JsonReader& r, OrganisationsResponse& out);

  bool operator==(const OrganisationsResponse&) const = default;
};

struct DriveProject {
  std::string id;
  std::string name;
  std::string folder_name;

  static bool deserialize(JsonReader& r, DriveProject& out);
  // A JSON array of projects, in its order; the first that fails ends the list.
  static bool read_list(JsonReader& r, std::vector<DriveProject>& out);

  bool operator==(const DriveProject&) const = default;
};

struct DriveProjectsResponse {
  std::vector<DriveProject> projects;

  static bool deserialize(JsonReader& r, DriveProjectsResponse& out);

  bool operator==(const DriveProjectsResponse&) const = default;
};

}  // namespace yavorn::wire
