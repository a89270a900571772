# Compiles every source of a configured tree once on its own, for its diagnostics alone
# (-fsyntax-only): the builds that batch sources or precompile headers hide a source that
# misses an include, and this finds it at a small part of a full compile's cost.
#
#   cmake -D BUILD_DIR=build/syntax [-D JOBS=n] -P cmake/syntax_check.cmake
#
# BUILD_DIR is a tree configured with CMAKE_EXPORT_COMPILE_COMMANDS and without a precompiled
# header or unity batches (the `syntax` preset); it need not be built. The compiles run under
# Ninja from BUILD_DIR/syntax-check, so a second run checks again only the sources whose
# files (headers included) changed.
cmake_minimum_required(VERSION 3.25)
if(NOT BUILD_DIR)
  message(FATAL_ERROR "syntax_check: BUILD_DIR is not set")
endif()
get_filename_component(build_dir "${BUILD_DIR}" ABSOLUTE)
set(commands_file "${build_dir}/compile_commands.json")
if(NOT EXISTS "${commands_file}")
  message(FATAL_ERROR "syntax_check: ${commands_file} is missing; configure the tree first")
endif()
file(READ "${commands_file}" commands)
string(JSON count LENGTH "${commands}")

# Ninja's escapes: `$` everywhere; blanks and colons in paths as well.
function(ninja_path out path)
  string(REPLACE "$" "$$" path "${path}")
  string(REPLACE " " "$ " path "${path}")
  string(REPLACE ":" "$:" path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()

set(check_dir "${build_dir}/syntax-check")
file(MAKE_DIRECTORY "${check_dir}")
string(CONCAT ninja "rule check\n  command = cd \"$dir\" && $cmd -fsyntax-only -MD -MT $out -MF \${out}.d && : > $out\n"
  "  depfile = \${out}.d\n  deps = gcc\n  description = Checking $source\n\n")
set(stamps "")
set(seen "")
if(count GREATER 0)
  math(EXPR last "${count} - 1")
  foreach(i RANGE ${last})
    string(JSON dir GET "${commands}" ${i} directory)
    string(JSON command GET "${commands}" ${i} command)
    string(JSON source GET "${commands}" ${i} file)
    # A source built into two targets (the fake service and the programs played against the
    # host: the tests' and the benchmarks') is checked once.
    if(source IN_LIST seen)
      continue()
    endif()
    list(APPEND seen "${source}")
    # A sanitizer or optimisation flag changes nothing here; the object file is not wanted.
    string(REGEX REPLACE " -o [^ ]+" "" command "${command}")
    file(RELATIVE_PATH relative "${build_dir}" "${source}")
    string(REGEX REPLACE "^(\\.\\./)+" "" relative "${relative}")
    string(REGEX REPLACE "[^A-Za-z0-9_.-]" "_" stamp "${relative}")
    set(stamp "${check_dir}/${stamp}.ok")
    ninja_path(stamp_path "${stamp}")
    ninja_path(source_path "${source}")
    string(REPLACE "$" "$$" command "${command}")
    string(REPLACE "$" "$$" dir_text "${dir}")
    string(APPEND ninja "build ${stamp_path}: check ${source_path}\n  dir = ${dir_text}\n"
      "  cmd = ${command}\n  source = ${relative}\n")
    list(APPEND stamps "${stamp_path}")
  endforeach()
endif()
list(JOIN stamps " " all)
string(APPEND ninja "\nbuild all: phony ${all}\ndefault all\n")
# Written only when it changes, so that Ninja keeps what it knows of the earlier run.
set(old "")
if(EXISTS "${check_dir}/build.ninja")
  file(READ "${check_dir}/build.ninja" old)
endif()
if(NOT old STREQUAL ninja)
  file(WRITE "${check_dir}/build.ninja" "${ninja}")
endif()

if(NOT JOBS)
  cmake_host_system_information(RESULT JOBS QUERY NUMBER_OF_LOGICAL_CORES)
endif()
find_program(NINJA_PROGRAM ninja REQUIRED)
execute_process(COMMAND "${NINJA_PROGRAM}" -C "${check_dir}" -j "${JOBS}" RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "syntax_check: a source does not compile on its own (see above)")
endif()
