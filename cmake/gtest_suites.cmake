# Run after a unit test program is built: lists its tests and writes one CTest test per suite
# (`program:Suite.*`), so a suite of small tests pays the start of a sanitized program once
# instead of once a test. Called with PROGRAM (its path), NAME (its name), OUTPUT,
# WORKING_DIRECTORY and ENVIRONMENT (a list).
execute_process(COMMAND "${PROGRAM}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIRECTORY}"
  OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${errors}")
endif()

set(script "")
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends its name with a dot; its tests follow
  # indented. A parameterised suite's line may carry a comment after the name.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    # Named after the program too: two programs may have suites of the same name.
    set(name "${NAME}:${suite}.*")
    string(APPEND script
      "add_test([==[${name}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
      "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==]"
      " ENVIRONMENT [==[${ENVIRONMENT}]==] TIMEOUT 1200)\n")
  endif()
endforeach()
file(WRITE "${OUTPUT}" "${script}")
