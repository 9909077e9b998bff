# Writes the CTest registration of one test executable: one test per GoogleTest suite, running
# the suite's tests in one process. Run after each link (cmake -P), as the test framework's own
# per-case discovery is:
#
#   -D EXECUTABLE=<test binary>    -D WORKING_DIR=<folder the listing runs in>
#   -D CTEST_FILE=<file to write>  -D DISCOVERY_TIMEOUT=<seconds the listing may take>
#
# The file written gives every suite's test the properties in ORTELLE_SUITE_PROPERTIES, which
# the file including it sets (names and values, each value one list element).
#
# The test of a suite is named <executable>/<suite>, the suite as --gtest_list_tests prints it
# ("Suite", "Prefix/Suite" for a parameterised one, "Suite/0" or "Prefix/Suite/0" for each type
# of a typed one; suites of different executables may share a name), and runs
# --gtest_filter=<suite>.*, which picks exactly that suite's tests.
cmake_minimum_required(VERSION 3.25)

foreach(var EXECUTABLE WORKING_DIR CTEST_FILE DISCOVERY_TIMEOUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "suite_tests.cmake: ${var} is not set")
  endif()
endforeach()

execute_process(
  COMMAND "${EXECUTABLE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKING_DIR}"
  TIMEOUT ${DISCOVERY_TIMEOUT}
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE listing_errors
  RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "Listing the tests of ${EXECUTABLE} failed (${result}):\n${listing}${listing_errors}")
endif()

# A suite line is "Suite." optionally followed by "  # TypeParam = <type>"; its tests follow,
# indented by two spaces, a parameterised one followed by "  # GetParam() = <value>". The
# framework's own banner line is not a suite. Those comments are any text (semicolons and
# brackets too, which would cut the lines apart below) and are dropped first; what is left are
# names, identifiers with "/" and digits, which need no escaping. A line of any other shape is a
# listing this script does not understand: it stops the build rather than leave tests out.
string(REGEX REPLACE " +#[^\n]*" "" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
set(suite "")
foreach(line IN LISTS lines)
  if(line STREQUAL "" OR line MATCHES "^Running main\\(\\) from ")
    continue()
  endif()
  if(line MATCHES "^  [A-Za-z0-9_/]+$")
    if(suite STREQUAL "")
      message(FATAL_ERROR "${EXECUTABLE} listed a test before any suite: '${line}'")
    endif()
  elseif(line MATCHES "^([A-Za-z0-9_/]+)\\.$")
    set(suite "${CMAKE_MATCH_1}")
    if(suite IN_LIST suites)
      message(FATAL_ERROR "${EXECUTABLE} listed suite ${suite} twice")
    endif()
    list(APPEND suites "${suite}")
  else()
    message(FATAL_ERROR "${EXECUTABLE} printed a test listing line not understood: '${line}'")
  endif()
endforeach()
if(NOT suites)
  message(FATAL_ERROR "${EXECUTABLE} listed no tests:\n${listing}")
endif()

get_filename_component(executable_name "${EXECUTABLE}" NAME)
set(script "")
foreach(suite IN LISTS suites)
  set(name "${executable_name}/${suite}")
  string(APPEND script
    "add_test([==[${name}]==] [==[${EXECUTABLE}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${name}]==] PROPERTIES \${ORTELLE_SUITE_PROPERTIES})\n")
  # A suite whose every test is disabled is shown as disabled, as its tests were one by one.
  if(suite MATCHES "^DISABLED_|/DISABLED_")
    string(APPEND script "set_tests_properties([==[${name}]==] PROPERTIES DISABLED TRUE)\n")
  endif()
endforeach()
file(WRITE "${CTEST_FILE}" "${script}")
