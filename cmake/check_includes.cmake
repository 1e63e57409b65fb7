# The include rule between the two halves of the tree:
#   - a platform/ file includes of the module only its contract, module/abi/;
#   - a module/ source includes nothing of platform/. Test files (*_test.cpp)
#     and the module's benchmarks (module/bench/) run real steps on the host
#     and are exempt; shared test support lives in tests/support/;
#   - inside the module, the computations (module/numeric, optim, diag, rng and
#     resample) never include the drivers of module/proc (tests exempt too).
# Run as: cmake -DROOT=<tree> -P check_includes.cmake (fails listing every
# offending line).
if(NOT ROOT)
  message(FATAL_ERROR "check_includes: ROOT is not set")
endif()
set(offences)

file(GLOB_RECURSE platform_files LIST_DIRECTORIES false "${ROOT}/platform/*.h" "${ROOT}/platform/*.cpp"
     "${ROOT}/platform/*.c")
foreach(f IN LISTS platform_files)
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]module/")
  foreach(l IN LISTS lines)
    if(NOT l MATCHES "[\"<]module/abi/")
      file(RELATIVE_PATH rel "${ROOT}" "${f}")
      list(APPEND offences "${rel}: ${l}")
    endif()
  endforeach()
endforeach()

file(GLOB_RECURSE module_files LIST_DIRECTORIES false "${ROOT}/module/*.h" "${ROOT}/module/*.cpp"
     "${ROOT}/module/*.c")
foreach(f IN LISTS module_files)
  file(RELATIVE_PATH rel "${ROOT}" "${f}")
  if(rel MATCHES "_test\\.cpp$" OR rel MATCHES "^module/bench/")
    continue()
  endif()
  file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]platform/")
  foreach(l IN LISTS lines)
    list(APPEND offences "${rel}: ${l}")
  endforeach()
  if(rel MATCHES "^module/(numeric|optim|diag|rng|resample)/")
    file(STRINGS "${f}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]module/proc/")
    foreach(l IN LISTS lines)
      list(APPEND offences "${rel}: ${l}")
    endforeach()
  endif()
endforeach()

if(offences)
  list(JOIN offences "\n  " text)
  message(FATAL_ERROR "includes across the host/module contract:\n  ${text}")
endif()
message(STATUS "check_includes: the platform includes only module/abi; the module includes nothing of platform/; the computations include nothing of module/proc")
