# The object-name table and the MIB description file, generated at configure
# time from the one description in mib/platform.mib:
#
#   ${PROJECT_BINARY_DIR}/mib/platform.dat          the MIB description file
#   ${PROJECT_BINARY_DIR}/include/veskmon/names.h   the exported declarations
#   ${CMAKE_CURRENT_BINARY_DIR}/names.cc            the ST<name> and ID<name> data
#   ${PROJECT_BINARY_DIR}/names/names.symbols       their names, for the symbols test
#   ${PROJECT_BINARY_DIR}/names/object_names.inc    VESKMON_OBJECT(name) per object
#
# VESK_ENTERPRISE is the private enterprise number E of the private root
# 1.3.6.1.4.1.E.2.16.

set(VESK_ENTERPRISE 32473 CACHE STRING
  "Private enterprise number of the platform's MIB objects (default: the documentation number)")
if(NOT VESK_ENTERPRISE MATCHES "^(0|[1-9][0-9]*)$" OR VESK_ENTERPRISE GREATER 4294967295)
  message(FATAL_ERROR "VESK_ENTERPRISE must be a number from 0 to 4294967295, not '${VESK_ENTERPRISE}'")
endif()

set(_mib_source ${PROJECT_SOURCE_DIR}/mib/platform.mib)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${_mib_source})
set(VESKMON_MIB_FILE ${PROJECT_BINARY_DIR}/mib/platform.dat CACHE INTERNAL "")
set(VESKMON_NAMES_SYMBOLS ${PROJECT_BINARY_DIR}/names/names.symbols CACHE INTERNAL "")
set(VESKMON_NAMES_LIST ${PROJECT_BINARY_DIR}/names/object_names.inc CACHE INTERNAL "")
configure_file(${_mib_source} ${VESKMON_MIB_FILE} @ONLY)

file(STRINGS ${VESKMON_MIB_FILE} _mib_lines)
set(_decls "")
set(_defs "")
set(_symbols "")
set(_list "")
set(_count 0)
foreach(_line IN LISTS _mib_lines)
  string(REGEX REPLACE "#.*$" "" _line "${_line}")
  if(_line MATCHES "^[ \t]*$")
    continue()
  endif()
  if(NOT _line MATCHES "^[ \t]*([A-Za-z][A-Za-z0-9_-]*)[ \t]+([0-9]+(\\.[0-9]+)*)[ \t]+[A-Za-z-]+[ \t]+[a-z-]+[ \t]*$")
    message(FATAL_ERROR "${_mib_source}: malformed object line: ${_line}")
  endif()
  set(_name ${CMAKE_MATCH_1})
  set(_oid ${CMAKE_MATCH_2})
  if(_name MATCHES "[-]")
    message(FATAL_ERROR "${_mib_source}: ${_name} cannot be a C name")
  endif()
  string(REPLACE "." ", " _arcs "${_oid}")
  string(REPLACE "." ";" _arc_list "${_oid}")
  list(LENGTH _arc_list _n)
  string(LENGTH "${_name}" _len)
  math(EXPR _size "${_len} + 1")
  string(APPEND _decls "VESK_API extern const char ST${_name}[${_size}];\n"
                       "VESK_API extern const uint32_t ID${_name}[${_n}];\n")
  string(APPEND _defs "const char ST${_name}[${_size}] = \"${_name}\";\n"
                      "const uint32_t ID${_name}[${_n}] = {${_arcs}};\n")
  string(APPEND _symbols "ST${_name}\nID${_name}\n")
  string(APPEND _list "VESKMON_OBJECT(${_name})\n")
  math(EXPR _count "${_count} + 1")
endforeach()

file(CONFIGURE OUTPUT ${PROJECT_BINARY_DIR}/include/veskmon/names.h @ONLY CONTENT
"/*
 * veskmon/names.h - the table of MIB object names (generated from the MIB
 * description; do not edit).
 *
 * For every object <name> of the platform's MIB, in table order:
 * ST<name>, its name as a NUL-terminated string, and ID<name>, its
 * identifier without an instance as an array of arcs, whose length is its
 * size:
 *
 *     OID *oid = MakeOID(IDsysDescr, sizeof IDsysDescr / sizeof IDsysDescr[0]);
 *
 * VESKMON_OBJECT_COUNT objects in all. The data is constant.
 */
#ifndef VESKMON_NAMES_H
#define VESKMON_NAMES_H

#include <stdint.h>

#include \"vesk/export.h\"

#define VESKMON_OBJECT_COUNT ${_count}

VESK_BEGIN_DECLS

${_decls}
VESK_END_DECLS

#endif /* VESKMON_NAMES_H */
")

file(CONFIGURE OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/names.cc @ONLY CONTENT
"// The table of MIB object names (generated from the MIB description; do
// not edit). Each object's name and identifier lie one after the other, in
// table order.

#include \"veskmon/names.h\"

extern \"C\" {

${_defs}
}  // extern \"C\"
")

file(CONFIGURE OUTPUT ${VESKMON_NAMES_SYMBOLS} @ONLY CONTENT "${_symbols}")
file(CONFIGURE OUTPUT ${VESKMON_NAMES_LIST} @ONLY CONTENT "${_list}")
