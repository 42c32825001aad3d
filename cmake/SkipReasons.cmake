# Prints, after a ctest run, why each test that skipped did: every test
# prints its reason on a line of its own beginning with "SKIPPED" (GTEST_SKIP()
# << "SKIPPED: ...", or `echo 'SKIPPED: ...'; exit 77`), and ctest shows a
# skipped test's output only with -V. The lines are read from the run's log
# (LOG_DIR/LastTest.log, still named LastTest.log.tmp while ctest runs).
#
#   cmake -DLOG_DIR=BUILD/Testing/Temporary -P cmake/SkipReasons.cmake
#
# Run by ctest itself after the tests (CTEST_CUSTOM_POST_TEST in the build
# tree's CTestCustom.cmake); it never fails the run.

set(log "")
foreach(candidate IN ITEMS "${LOG_DIR}/LastTest.log.tmp" "${LOG_DIR}/LastTest.log")
  if(EXISTS "${candidate}")
    set(log "${candidate}")
    break()
  endif()
endforeach()
if(NOT log)
  return()
endif()

# Each test's output follows its "N/M Test: NAME" line.
file(STRINGS "${log}" lines REGEX "^[0-9]+/[0-9]+ Test: |^SKIPPED")
set(test "")
set(reasons "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9]+/[0-9]+ Test: (.*)$")
    set(test "${CMAKE_MATCH_1}")
  elseif(test)
    string(REGEX REPLACE "^SKIPPED:? *" "" reason "${line}")
    string(APPEND reasons "  ${test}: ${reason}\n")
  endif()
endforeach()
if(reasons)
  message("Skipped, and why:\n${reasons}")
endif()
