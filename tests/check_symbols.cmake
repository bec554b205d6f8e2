# Compares the dynamic symbols that LIBRARY defines with the lists in
# EXPECTED (a ;-separated list of files, one name a line, with its version
# after '@' where it has one; '#' lines are comments). NODE is the
# library's version node (default VESK_1): the node itself and the
# default-version mark "@@NODE" of every name are not part of the lists.
#
# With UNBOUND (a file of the same form), the names that LIBRARY needs and
# that none of its dependencies (as ldd finds them) defines, those left for
# whatever else the program loads, must be exactly those.
if(NOT DEFINED NODE)
  set(NODE VESK_1)
endif()

# read_names(var files...) reads the lists into var.
function(read_names var)
  set(names "")
  foreach(file IN LISTS ARGN)
    file(STRINGS ${file} some REGEX "^[^#]")
    list(APPEND names ${some})
  endforeach()
  set(${var} ${names} PARENT_SCOPE)
endfunction()

# compare(what actual expected) fails with the differences.
function(compare what actual expected)
  list(SORT actual)
  list(SORT expected)
  if(NOT actual STREQUAL expected)
    set(extra ${actual})
    if(expected)
      list(REMOVE_ITEM extra ${expected})
    endif()
    set(missing ${expected})
    if(actual)
      list(REMOVE_ITEM missing ${actual})
    endif()
    message(FATAL_ERROR "${what} differ\n  not expected: ${extra}\n  missing: ${missing}")
  endif()
  list(LENGTH actual n)
  message(STATUS "${n} ${what}, as expected")
endfunction()

execute_process(COMMAND nm -D --defined-only --with-symbol-versions ${LIBRARY}
  OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIBRARY}")
endif()
string(REPLACE "\n" ";" lines "${nm_out}")
set(actual "")
foreach(line IN LISTS lines)
  if(line MATCHES "^[0-9a-f]+ [A-Za-z] (.+)$")
    set(name "${CMAKE_MATCH_1}")
    if(name STREQUAL "${NODE}@@${NODE}" OR name STREQUAL "${NODE}")
      continue()
    endif()
    string(REGEX REPLACE "@@${NODE}$" "" name "${name}")
    list(APPEND actual "${name}")
  endif()
endforeach()
read_names(expected ${EXPECTED})
compare("exported symbols" "${actual}" "${expected}")

if(DEFINED UNBOUND)
  execute_process(COMMAND nm -D --undefined-only ${LIBRARY} OUTPUT_VARIABLE nm_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "nm failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${nm_out}")
  set(actual "")
  foreach(line IN LISTS lines)
    # Strong references; weak ones may stay unbound.
    if(line MATCHES "^ +U ([^@]+)(@.*)?$")
      list(APPEND actual "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  execute_process(COMMAND ldd ${LIBRARY} OUTPUT_VARIABLE ldd_out RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ldd failed on ${LIBRARY}")
  endif()
  string(REPLACE "\n" ";" lines "${ldd_out}")
  foreach(line IN LISTS lines)
    # "libx.so => /path (addr)", and the dynamic loader's own "/path (addr)",
    # which defines __tls_get_addr among others.
    if(line MATCHES "(^[ \t]*|=> )(/[^ ]+) \\(")
      execute_process(COMMAND nm -D --defined-only ${CMAKE_MATCH_2} OUTPUT_VARIABLE dep_out)
      string(REGEX MATCHALL "[0-9a-f]+ [A-Za-z] [^@\n]+" defined "${dep_out}")
      foreach(d IN LISTS defined)
        string(REGEX REPLACE "^[0-9a-f]+ [A-Za-z] " "" d "${d}")
        list(REMOVE_ITEM actual "${d}")
      endforeach()
    endif()
  endforeach()
  list(REMOVE_DUPLICATES actual)
  read_names(expected ${UNBOUND})
  compare("names no dependency defines" "${actual}" "${expected}")
endif()
