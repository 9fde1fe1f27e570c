# Writes OUT: one ctest test per suite that the GoogleTest program EXE
# lists, run in WORKDIR with VEMOX_TEST_TMP=TMPDIR (and the FIXTURE, when
# given, required; the suites of the comma list SERIAL run alone). A suite
# whose every test skipped itself counts as skipped (the test programs' entry
# exits 77 then, tests/common/TestMain.cpp); one whose tests failed fails.
execute_process(COMMAND "${EXE}" --gtest_list_tests
  WORKING_DIRECTORY "${WORKDIR}"
  TIMEOUT 60
  OUTPUT_VARIABLE listing
  ERROR_VARIABLE errors
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  file(REMOVE "${OUT}")
  message(FATAL_ERROR "${EXE} --gtest_list_tests failed (${rc}):\n${listing}${errors}")
endif()
set(extra "")
if(FIXTURE)
  set(extra " FIXTURES_REQUIRED [==[${FIXTURE}]==]")
endif()
string(REPLACE "," ";" serial_suites "${SERIAL}")
string(REPLACE "\n" ";" lines "${listing}")
set(script "")
foreach(line IN LISTS lines)
  # "Suite." or "Prefix/Suite/0.  # TypeParam = ..."; the tests under it are
  # indented, and gtest_main's banner ends without a dot.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite "${CMAKE_MATCH_1}")
    set(alone "")
    list(FIND serial_suites "${suite}" serial_at)
    if(serial_at GREATER -1)
      set(alone " RUN_SERIAL TRUE")
    endif()
    string(APPEND script
      "add_test([==[${suite}]==] [==[${EXE}]==] [==[--gtest_filter=${suite}.*]==] --gtest_also_run_disabled_tests)\n"
      "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKDIR}]==]"
      " SKIP_RETURN_CODE 77"
      " ENVIRONMENT [==[VEMOX_TEST_TMP=${TMPDIR}]==]${extra}${alone})\n")
  endif()
endforeach()
file(WRITE "${OUT}" "${script}")
