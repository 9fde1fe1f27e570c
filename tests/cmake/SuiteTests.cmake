# One ctest test per test suite of a GoogleTest program, not one per test:
# every test run is a process start of a large sanitized program, and over
# a few thousand tests the starts took longer than the tests themselves.
# The suites are listed after each build (so the list follows the sources);
# a failed suite's output names the failed tests.
#
#   vemox_suite_tests(TARGET [FIXTURE name] [SERIAL suite...])
# The SERIAL suites run while no other test runs.
function(vemox_suite_tests target)
  cmake_parse_arguments(arg "" "FIXTURE" "SERIAL" ${ARGN})
  string(REPLACE ";" "," serial "${arg_SERIAL}")
  set(tests_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_suites.cmake")
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND}
      -D "EXE=$<TARGET_FILE:${target}>"
      -D "OUT=${tests_file}"
      -D "WORKDIR=${PROJECT_BINARY_DIR}"
      -D "TMPDIR=${PROJECT_BINARY_DIR}/test-tmp"
      -D "FIXTURE=${arg_FIXTURE}"
      -D "SERIAL=${serial}"
      -P "${PROJECT_SOURCE_DIR}/tests/cmake/list-suites.cmake"
    BYPRODUCTS "${tests_file}"
    VERBATIM)
  # Read by ctest; before the first build the program's suites are unknown.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/${target}_include.cmake")
  file(WRITE "${include_file}"
    "if(EXISTS [==[${tests_file}]==])\n"
    "  include([==[${tests_file}]==])\n"
    "else()\n"
    "  add_test([==[${target}_NOT_BUILT]==] [==[${target}_NOT_BUILT]==])\n"
    "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
