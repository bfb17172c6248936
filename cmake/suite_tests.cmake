# Run after a test program links: lists its cases and writes one CTest test
# per suite, run as `<program> --gtest_filter=<suite>.*`. A suite's cases
# share one process, so a program start (most of a short case's time under
# the sanitizers) is paid once a suite, not once a case.
#   cmake -DPROGRAM=<file> -DOUTPUT=<file> -DWORKING_DIRECTORY=<dir>
#         -DTIMEOUT=<seconds a case> [-DLABEL=<label>] -P suite_tests.cmake
foreach(var PROGRAM OUTPUT WORKING_DIRECTORY TIMEOUT)
  if(NOT DEFINED ${var})
    message(FATAL_ERROR "suite_tests.cmake needs -D${var}=...")
  endif()
endforeach()

execute_process(COMMAND ${PROGRAM} --gtest_list_tests
                WORKING_DIRECTORY ${WORKING_DIRECTORY}
                TIMEOUT 120
                OUTPUT_VARIABLE listing
                ERROR_VARIABLE errors
                RESULT_VARIABLE result)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "${PROGRAM} --gtest_list_tests failed (${result}):\n${errors}")
endif()

# Parameters printed in comments may hold brackets and semicolons, which
# CMake's lists would read; suite names hold neither.
string(REGEX REPLACE "[][;]" "_" listing "${listing}")
string(REPLACE "\n" ";" lines "${listing}")
set(suites "")
foreach(line IN LISTS lines)
  # A suite's line starts in the first column and ends with a dot (a typed
  # or parameterised suite adds a comment after it); its cases are indented.
  if(line MATCHES "^([^ #][^ ]*)\\.( .*)?$")
    set(suite ${CMAKE_MATCH_1})
    list(APPEND suites ${suite})
    set(cases_${suite} 0)
  elseif(line MATCHES "^  [^ ]" AND DEFINED suite)
    math(EXPR cases_${suite} "${cases_${suite}} + 1")
  endif()
endforeach()

# A suite may take as long as its cases each could, but a hung one is still
# stopped well inside a CI run.
set(script "")
foreach(suite IN LISTS suites)
  math(EXPR limit "${TIMEOUT} * ${cases_${suite}}")
  if(limit GREATER 2400)
    set(limit 2400)
  elseif(limit LESS ${TIMEOUT})
    set(limit ${TIMEOUT})
  endif()
  string(APPEND script
    "add_test([==[${suite}]==] [==[${PROGRAM}]==] [==[--gtest_filter=${suite}.*]==])\n"
    "set_tests_properties([==[${suite}]==] PROPERTIES WORKING_DIRECTORY [==[${WORKING_DIRECTORY}]==] TIMEOUT ${limit})\n")
  if(LABEL)
    string(APPEND script "set_tests_properties([==[${suite}]==] PROPERTIES LABELS [==[${LABEL}]==])\n")
  endif()
endforeach()
file(WRITE ${OUTPUT} "${script}")
