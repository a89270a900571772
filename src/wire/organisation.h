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

  bool operator==(const Organisation&) const = default;
};

struct OrganisationsResponse {
  std::vector<Organisation> organisations;

  bool operator==(const OrganisationsResponse&) const = default;
};

struct DriveProject {
  std::string id;
  std::string name;
  std::string folder_name;

  bool operator==(const DriveProject&) const = default;
};

struct DriveProjectsResponse {
  std::vector<DriveProject> projects;

  bool operator==(const DriveProjectsResponse&) const = default;
};

bool read_value(JsonReader& r, Organisation& out);
bool read_value(JsonReader& r, OrganisationsResponse& out);
bool read_value(JsonReader& r, DriveProject& out);
bool read_value(JsonReader& r, DriveProjectsResponse& out);

}  // namespace yavorn::wire
