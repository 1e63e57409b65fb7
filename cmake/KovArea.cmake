# Build helpers shared by every area of the tree.
#
# An "area" is one folder of module/ or platform/. Its *.cpp files (except
# *_test.cpp) form a static library; its *_test.cpp files form one GoogleTest
# executable. Keeping each area a target of its own means a half-finished
# area never stops another area's tests from building.

include(${CMAKE_CURRENT_LIST_DIR}/KovGTest.cmake)

set(KOV_WARNINGS -Wall -Wextra -Wshadow=local -Wnon-virtual-dtor -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # GCC 12 reports false -Wrestrict overlaps inside std::string at -O3.
  list(APPEND KOV_WARNINGS -Wno-restrict)
else()
  # clang (the fuzz build) has no -Wshadow=local.
  list(REMOVE_ITEM KOV_WARNINGS -Wshadow=local)
endif()
if(KOV_WERROR)
  list(APPEND KOV_WARNINGS -Werror)
endif()

add_library(kov_options INTERFACE)
target_compile_options(kov_options INTERFACE
  $<$<COMPILE_LANGUAGE:CXX>:${KOV_WARNINGS}>
  $<$<COMPILE_LANGUAGE:C>:-Wall -Wextra>)
# No function split into a hot and a cold part (GCC does it from -O2): GCC 12
# can give a cold part that comes out empty an unwind entry of no length, at
# the address where the next function's cold part starts, and lld keeps one
# entry per address in the table the C++ runtime searches. The next cold
# part's entry is then lost, and an exception thrown through its code (a
# failed allocation) ends the process in the unwinder instead of reaching its
# handler (test UnwindTables.*).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  target_compile_options(kov_options INTERFACE -fno-reorder-blocks-and-partition)
endif()
target_include_directories(kov_options INTERFACE ${PROJECT_SOURCE_DIR})
target_link_libraries(kov_options INTERFACE Threads::Threads)
# lld links the large instrumented test executables in well under half the
# CPU time of the default linker; without it the default linker is used.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld KOV_HAVE_LLD)
if(KOV_HAVE_LLD)
  target_link_options(kov_options INTERFACE -fuse-ld=lld)
endif()
if(KOV_SANITIZE)
  # The code under test (every library) is checked by both sanitizers. Test
  # code (targets marked by kov_test_code) keeps AddressSanitizer but is
  # compiled without optimisation and without UndefinedBehaviorSanitizer: its
  # GoogleTest macros cost more than half the build's compile time under
  # both, and the arithmetic it checks runs in the libraries.
  set(kov_test_tu "$<BOOL:$<TARGET_PROPERTY:KOV_TEST_CODE>>")
  target_compile_options(kov_options INTERFACE -fno-omit-frame-pointer
    "$<${kov_test_tu}:-O0>" "$<${kov_test_tu}:-fsanitize=address>"
    "$<$<NOT:${kov_test_tu}>:-fsanitize=address,undefined>"
    "$<$<NOT:${kov_test_tu}>:-fno-sanitize-recover=undefined>")
  target_link_options(kov_options INTERFACE -fsanitize=address,undefined)
endif()
if(KOV_TSAN)
  target_compile_options(kov_options INTERFACE -fsanitize=thread -fno-omit-frame-pointer)
  target_link_options(kov_options INTERFACE -fsanitize=thread)
endif()
if(KOV_FUZZ)
  # Coverage for libFuzzer in every library; the fuzz targets link the engine.
  target_compile_options(kov_options INTERFACE -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                         -fno-sanitize-recover=undefined)
  target_link_options(kov_options INTERFACE -fsanitize=address,undefined)
endif()

# kov_test_code(<target>): marks a test executable, whose own sources are
# test code (see the sanitizer options above).
function(kov_test_code target)
  set_target_properties(${target} PROPERTIES KOV_TEST_CODE ON)
endfunction()

# kov_area(<target> [DEPS libs...] [TEST_DEPS libs...] [SOURCES extra...])
#   Library <target> from the folder's sources; test executable test_<target>
#   from its *_test.cpp files, registered with CTest.
function(kov_area target)
  cmake_parse_arguments(A "" "" "DEPS;TEST_DEPS;SOURCES" ${ARGN})
  file(GLOB all_src CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp ${CMAKE_CURRENT_SOURCE_DIR}/*.c)
  set(lib_src ${A_SOURCES})
  set(test_src)
  foreach(f IN LISTS all_src)
    if(f MATCHES "_test\\.cpp$")
      list(APPEND test_src ${f})
    else()
      list(APPEND lib_src ${f})
    endif()
  endforeach()
  if(lib_src)
    add_library(${target} STATIC ${lib_src})
    target_link_libraries(${target} PUBLIC kov_options ${A_DEPS})
    set_target_properties(${target} PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON)
  else()
    add_library(${target} INTERFACE)
    target_link_libraries(${target} INTERFACE kov_options ${A_DEPS})
  endif()
  if(test_src)
    # Run by hand from any folder, it starts where CTest starts it.
    add_executable(test_${target} ${test_src} ${PROJECT_SOURCE_DIR}/tests/support/test_home.cpp)
    target_compile_definitions(test_${target} PRIVATE KOV_TEST_HOME="${CMAKE_CURRENT_SOURCE_DIR}"
      KOV_TEST_SOURCE_DIR="${PROJECT_SOURCE_DIR}" KOV_TEST_BINARY_DIR="${PROJECT_BINARY_DIR}")
    kov_test_code(test_${target})
    target_link_libraries(test_${target} PRIVATE ${target} ${A_TEST_DEPS} GTest::gmock GTest::gtest_main)
    kov_gtest_suites(test_${target} WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
      ENVIRONMENT KOV_SOURCE_DIR=${PROJECT_SOURCE_DIR} KOV_BINARY_DIR=${PROJECT_BINARY_DIR})
  endif()
endfunction()

# Add every subfolder that has a CMakeLists.txt, in a fixed order.
macro(kov_add_areas)
  foreach(area ${ARGN})
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${area}/CMakeLists.txt)
      add_subdirectory(${area})
    endif()
  endforeach()
endmacro()
