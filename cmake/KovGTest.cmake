# kov_gtest_suites(<target> [WORKING_DIRECTORY dir] [ENVIRONMENT var=value...])
#   Registers the GoogleTest executable <target> with CTest: one entry per
#   test suite, <target>:<Suite>, found when CTest runs (the executable lists
#   its tests then, as gtest_discover_tests does in its PRE_TEST mode).
#   `ctest -R Suite` runs a suite; one test: the executable with
#   --gtest_filter=Suite.Test.
set(KOV_GTEST_SUITES_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/KovGTestSuites.cmake)

function(kov_gtest_suites target)
  cmake_parse_arguments(A "" "WORKING_DIRECTORY" "ENVIRONMENT" ${ARGN})
  if(NOT A_WORKING_DIRECTORY)
    set(A_WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
  set(base ${CMAKE_CURRENT_BINARY_DIR}/${target}_suites)
  set(exe "$<TARGET_FILE:${target}>")
  file(GENERATE OUTPUT ${base}_include.cmake CONTENT
"if(EXISTS \"${exe}\")
  if(NOT EXISTS \"${base}_tests.cmake\" OR
     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"${exe}\" OR
     NOT \"${base}_tests.cmake\" IS_NEWER_THAN \"\${CMAKE_CURRENT_LIST_FILE}\")
    include(\"${KOV_GTEST_SUITES_SCRIPT}\")
    kov_write_gtest_suites([==[${target}]==] [==[${exe}]==] [==[${A_WORKING_DIRECTORY}]==]
                           [==[${A_ENVIRONMENT}]==] [==[${base}_tests.cmake]==])
  endif()
  include(\"${base}_tests.cmake\")
else()
  add_test(${target}_NOT_BUILT ${target}_NOT_BUILT)
endif()
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${base}_include.cmake)
endfunction()
