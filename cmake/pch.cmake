# Precompiled headers for cold builds such as CI's: the standard and library headers nearly
# every file reads are parsed once for the agent's code and once for the tests, instead of in
# every file. Not under a compiler launcher: ccache cannot cache a compile that reads a
# precompiled header without a wider sloppiness setting, and warm builds gain nothing from it.
# Only the builds that ask for it use one, so the others still catch a missing include.
set(YAVORN_PCH_ACTIVE OFF)
if(YAVORN_PCH AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  set(YAVORN_PCH_ACTIVE ON)
endif()

set(YAVORN_PCH_STD
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <filesystem>
  <functional> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view>
  <system_error> <thread> <utility> <variant> <vector>)
set(YAVORN_PCH_LIBS <fmt/format.h> <tl/expected.hpp>)

# `kind` is "agent" or "tests": every target of a kind shares the first one's header, which
# holds as long as they are compiled with the same flags (one include path and definition
# set per kind).
function(yavorn_precompile target kind)
  if(NOT YAVORN_PCH_ACTIVE)
    return()
  endif()
  get_property(owner GLOBAL PROPERTY YAVORN_PCH_OWNER_${kind})
  if(owner)
    target_precompile_headers(${target} REUSE_FROM ${owner})
    return()
  endif()
  set_property(GLOBAL PROPERTY YAVORN_PCH_OWNER_${kind} ${target})
  set(headers ${YAVORN_PCH_STD} ${YAVORN_PCH_LIBS})
  if(kind STREQUAL "tests")
    # JSON only here: most of the agent's files do not read it, and a larger header costs
    # a small file more to load than it saves.
    list(APPEND headers <fstream> <sstream> <nlohmann/json.hpp> <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(${target} PRIVATE ${headers})
endfunction()
