# Shared settings of every project target.
#
#   ortelle_subsystem(<target> [DEPENDS <targets...>] [PRIVATE_DEPENDS <targets...>])
#     A library from the *.cpp files of the calling folder. Includes are written from the
#     repository root ("core/str.h"). DEPENDS are the lower layers it builds on.
#
#   ortelle_tests(<target> [EXTRA_LIBS <libs...>])
#     A test executable <target>_tests from tests/*.cpp of the calling folder, linked to the
#     subsystem and GoogleTest, with its tests registered in CTest (one CTest test per suite, or
#     per test with ORTELLE_TEST_PER_CASE; see ortelle_register_tests()).
#
#   ortelle_alloc_tests(<target>)
#     A test executable <target>_alloc_tests from tests/alloc/*.cpp of the calling folder, linked
#     with the allocation functions that fail on demand (core/tests/alloc_support; malloc and
#     calloc wrapped), which the other tests must not share.
#
#   ortelle_build_only(<targets...>)
#     In the sanitized build, targets that are only compiled and linked, never run there (the
#     benchmarks): their own sources go without the sanitizers and debug information.
#
#   ortelle_fuzz_harnesses(<subsystem> <harness...>)
#     A libFuzzer executable <harness> from <harness>.cpp of the calling folder (when present),
#     linked to the subsystem and the fuzzer's main (clang only; ORTELLE_FUZZ, see `make fuzz`).

add_library(ortelle_options INTERFACE)
target_compile_options(ortelle_options INTERFACE -Wall -Wextra)
if(ORTELLE_WERROR)
  target_compile_options(ortelle_options INTERFACE -Werror)
endif()
if(ORTELLE_SANITIZE)
  # gcc leaves a real converted to an integer it cannot hold out of "undefined"; maps carry reals
  # that become grid and pixel numbers, so that check is asked for by name.
  # A target that sets ORTELLE_UNCHECKED_SOURCES compiles its own sources without the checks (it
  # still links the checked libraries and the sanitizer runtimes): see ortelle_build_only().
  target_compile_options(ortelle_options INTERFACE
    "$<$<NOT:$<BOOL:$<TARGET_PROPERTY:ORTELLE_UNCHECKED_SOURCES>>>:-fsanitize=address,undefined,float-cast-overflow;-fno-sanitize-recover=undefined,float-cast-overflow;-fno-omit-frame-pointer>")
  target_link_options(ortelle_options INTERFACE -fsanitize=address,undefined,float-cast-overflow)
endif()

# Test executables are linked without position independence: a sanitized test binary carries
# tens of megabytes of pointers in its data, and relocating them at every start cost about half
# of each test's run (ctest starts one process per test). The program itself keeps PIE.
# They are linked with gold where the toolchain has it: the default linker took some 1.7 times
# its processor time on these binaries of up to some hundred megabytes of debug information.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=gold ORTELLE_HAS_GOLD_LINKER)
function(ortelle_test_executable target)
  target_link_options(${target} PRIVATE -no-pie)
  if(ORTELLE_HAS_GOLD_LINKER)
    target_link_options(${target} PRIVATE -fuse-ld=gold)
  endif()
endfunction()

# Programs that the checked build only compiles and links, never runs (the benchmarks): their own
# sources are compiled without the sanitizers and without debug information, which took about a
# third of their compile (warnings stay errors). The libraries they link keep every check.
function(ortelle_build_only)
  if(ORTELLE_SANITIZE)
    foreach(target ${ARGN})
      set_target_properties(${target} PROPERTIES ORTELLE_UNCHECKED_SOURCES ON)
      target_compile_options(${target} PRIVATE -g0)
    endforeach()
  endif()
endfunction()

# The test framework's header is compiled once per test executable of many sources and loaded
# by each of them: parsing it again in every test source took about a quarter of their compile.
function(ortelle_test_framework_header target)
  target_precompile_headers(${target} PRIVATE <gtest/gtest.h>)
endfunction()

function(ortelle_subsystem target)
  cmake_parse_arguments(ARG "" "" "DEPENDS;PRIVATE_DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(NOT sources)
    # A subsystem whose first sources have not landed yet still gives a linkable target.
    set(sources ${CMAKE_CURRENT_BINARY_DIR}/${target}_empty.cpp)
    file(WRITE ${sources} "")
  endif()
  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${PROJECT_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ortelle_options ${ARG_DEPENDS})
  if(ARG_PRIVATE_DEPENDS)
    target_link_libraries(${target} PRIVATE ${ARG_PRIVATE_DEPENDS})
  endif()
endfunction()

# Every test runs with the same clock zone and locale, whatever the machine's.
set(ORTELLE_TEST_ENVIRONMENT "TZ=UTC;LC_ALL=C.UTF-8")
# Seconds a sanitized test executable may take to list its tests after it is linked.
set(ORTELLE_TEST_DISCOVERY_TIMEOUT 120)
# Seconds one suite may run before CTest stops it as hung: the longest suites of the checked build
# take well under a minute on a loaded machine, and ThreadSanitizer runs some of them too.
set(ORTELLE_SUITE_TIMEOUT 600)

# The tests of a test executable are registered in CTest when it is linked, from the executable's
# own list of tests (no list is kept by hand). By default each GoogleTest suite is one CTest test,
# run in one process: starting a sanitized executable costs more than most of its tests, and one
# process per test spent most of the test run starting them. ORTELLE_TEST_PER_CASE registers each
# test on its own instead, in a process of its own, for looking into one test.
function(ortelle_register_tests target)
  if(ORTELLE_TEST_PER_CASE)
    gtest_discover_tests(${target}
      DISCOVERY_TIMEOUT ${ORTELLE_TEST_DISCOVERY_TIMEOUT}
      PROPERTIES ENVIRONMENT "${ORTELLE_TEST_ENVIRONMENT}")
    return()
  endif()
  set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites")
  add_custom_command(TARGET ${target} POST_BUILD
    BYPRODUCTS "${base}.cmake"
    COMMAND "${CMAKE_COMMAND}"
      -D "EXECUTABLE=$<TARGET_FILE:${target}>"
      -D "WORKING_DIR=${CMAKE_CURRENT_BINARY_DIR}"
      -D "CTEST_FILE=${base}.cmake"
      -D "DISCOVERY_TIMEOUT=${ORTELLE_TEST_DISCOVERY_TIMEOUT}"
      -P "${PROJECT_SOURCE_DIR}/cmake/suite_tests.cmake"
    VERBATIM)
  # The suites' properties are set here, at configure time, so that changing them needs no
  # new link. Until the executable is built, CTest shows one failing test in its place.
  string(REPLACE ";" "\\;" environment "${ORTELLE_TEST_ENVIRONMENT}")
  file(WRITE "${base}_include.cmake"
    "set(ORTELLE_SUITE_PROPERTIES [==[WORKING_DIRECTORY;${CMAKE_CURRENT_BINARY_DIR};"
    "ENVIRONMENT;${environment};TIMEOUT;${ORTELLE_SUITE_TIMEOUT}]==])\n"
    "if(EXISTS \"${base}.cmake\")\n"
    "  include(\"${base}.cmake\")\n"
    "else()\n"
    "  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${base}_include.cmake")
endfunction()

function(ortelle_tests target)
  if(NOT ORTELLE_BUILD_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "EXTRA_LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target}_tests ${sources})
  ortelle_test_executable(${target}_tests)
  ortelle_test_framework_header(${target}_tests)
  target_link_libraries(${target}_tests PRIVATE ${target} ${ARG_EXTRA_LIBS} GTest::gtest GTest::gmock GTest::gtest_main)
  # Tests find the project's fixtures and shipped data through this root.
  target_compile_definitions(${target}_tests PRIVATE ORTELLE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  ortelle_register_tests(${target}_tests)
endfunction()

function(ortelle_alloc_tests target)
  if(NOT ORTELLE_BUILD_TESTS)
    return()
  endif()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/alloc/*.cpp)
  if(NOT sources)
    return()
  endif()
  add_executable(${target}_alloc_tests ${sources} ${PROJECT_SOURCE_DIR}/core/tests/alloc_support/failing_new.cpp)
  ortelle_test_executable(${target}_alloc_tests)
  ortelle_test_framework_header(${target}_alloc_tests)
  target_link_libraries(${target}_alloc_tests PRIVATE ${target} GTest::gtest GTest::gmock GTest::gtest_main)
  # malloc and calloc are wrapped too, so that the C heap under the engine heap and the
  # interface registry's blocks can fail on demand.
  target_link_options(${target}_alloc_tests PRIVATE -Wl,--wrap=malloc -Wl,--wrap=calloc)
  target_compile_definitions(${target}_alloc_tests PRIVATE ORTELLE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
  ortelle_register_tests(${target}_alloc_tests)
endfunction()

function(ortelle_fuzz_harnesses subsystem)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "ORTELLE_FUZZ needs clang (libFuzzer)")
  endif()
  foreach(harness ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${harness}.cpp)
      add_executable(${harness} ${harness}.cpp)
      target_link_libraries(${harness} PRIVATE ${subsystem})
      target_compile_options(${harness} PRIVATE -fsanitize=fuzzer,address,undefined)
      target_link_options(${harness} PRIVATE -fsanitize=fuzzer,address,undefined)
    endif()
  endforeach()
endfunction()
