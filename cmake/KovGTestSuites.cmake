# Loaded by CTest from the include file kov_gtest_suites writes: lists the
# tests of a GoogleTest executable and writes one CTest entry per test suite,
# named <target>:<Suite>, that runs the suite's tests in one process. Each
# start of an instrumented test executable costs about a third of a
# CPU-second, so one process per test made a fifth of the test run.
function(kov_write_gtest_suites target executable working_dir environment out)
  execute_process(COMMAND "${executable}" --gtest_list_tests
                  WORKING_DIRECTORY "${working_dir}"
                  OUTPUT_VARIABLE listing
                  ERROR_VARIABLE listing_errors
                  RESULT_VARIABLE status
                  TIMEOUT 60)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${executable} --gtest_list_tests failed (${status}):\n${listing}${listing_errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(text "")
  foreach(line IN LISTS lines)
    # A suite line is "Suite." or "Prefix/Suite/0.", with an optional
    # "  # TypeParam = ..." comment; test lines start with spaces, and the
    # line GoogleTest's main prints first has spaces in it.
    if(line MATCHES "^([^ ]+)\\.(  #.*)?$")
      set(name "${target}:${CMAKE_MATCH_1}")
      string(APPEND text
        "add_test([==[${name}]==] [==[${executable}]==] [==[--gtest_filter=${CMAKE_MATCH_1}.*]==])\n"
        "set_tests_properties([==[${name}]==] PROPERTIES WORKING_DIRECTORY [==[${working_dir}]==]"
        " ENVIRONMENT [==[${environment}]==])\n")
    endif()
  endforeach()
  if(text STREQUAL "")
    message(FATAL_ERROR "${executable} lists no tests:\n${listing}")
  endif()
  file(WRITE "${out}" "${text}")
endfunction()
