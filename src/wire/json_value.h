#pragma once
// Whole JSON values read into nlohmann::json for the readers that keep a value as it came (the
// control channel's request id and members), and the names of found values in refusals.

#include <cstddef>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "wire/json_reader.h"

namespace yavorn::wire {

// Reads the value the reader stands before into `out`. `depth_limit` is how many levels of
// arrays and objects may nest, this value's own level included; one level more is refused
// with "recursion limit exceeded" just past its bracket. Integers keep their class (unsigned
// or signed 64-bit), other numbers become doubles; a key repeated in an object keeps its last
// value.
bool read_any(JsonReader& r, nlohmann::json& out, std::size_t depth_limit);

// The default depth of a whole value: 127 levels.
inline constexpr std::size_t kDefaultDepthLimit = 127;

// How a refusal names a value: "null", "boolean `true`", "integer `5`", "floating point `1.5`",
// "string \"…\"", "sequence", "map".
std::string describe_found(const nlohmann::json& value);

}  // namespace yavorn::wire
