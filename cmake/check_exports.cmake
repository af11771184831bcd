# Fails unless the dynamic symbol table of LIBRARY defines exactly the names in EXPECTED (a
# comma-separated list): an exported typeinfo, a template instance of the standard library or
# any helper that escaped the version script is a failure.
#   cmake -DNM=<nm> -DLIBRARY=<module> -DEXPECTED=create_plugin,destroy_plugin -P check_exports.cmake
foreach(variable NM LIBRARY EXPECTED)
  if(NOT DEFINED ${variable} OR "${${variable}}" STREQUAL "")
    message(FATAL_ERROR "check_exports: ${variable} is not set")
  endif()
endforeach()

execute_process(COMMAND ${NM} -D --defined-only --format=posix ${LIBRARY}
                RESULT_VARIABLE status OUTPUT_VARIABLE listing ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "check_exports: ${NM} failed on ${LIBRARY} (${status}): ${errors}")
endif()

# Each line of the POSIX format is "name type value [size]"; names are not demangled.
set(defined)
string(REPLACE "\n" ";" lines "${listing}")
foreach(line IN LISTS lines)
  string(STRIP "${line}" line)
  if(line STREQUAL "")
    continue()
  endif()
  string(REGEX REPLACE " .*" "" name "${line}")
  list(APPEND defined "${name}")
endforeach()
list(REMOVE_DUPLICATES defined)
list(SORT defined)

string(REPLACE "," ";" expected "${EXPECTED}")
list(SORT expected)

if(NOT defined STREQUAL expected)
  set(extra ${defined})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(defined)
    list(REMOVE_ITEM missing ${defined})
  endif()
  string(REPLACE ";" " " extra "${extra}")
  string(REPLACE ";" " " missing "${missing}")
  message(FATAL_ERROR "check_exports: ${LIBRARY} defines the wrong symbols\n"
                      "  not expected: ${extra}\n  missing: ${missing}")
endif()
message(STATUS "check_exports: ${LIBRARY} defines exactly ${EXPECTED}")
