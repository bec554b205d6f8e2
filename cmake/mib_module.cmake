# Writes the SMIv2 module of the platform's private objects from the MIB
# description (the configured platform.dat, enterprise number in place):
#
#   cmake -DSOURCE=platform.dat -DOUTPUT=VESK-PLATFORM-MIB.txt \
#         [-DMODULE=VESK-PLATFORM-MIB] -P mib_module.cmake
#
# (MODULE, when given, is the name the description's module must have.)
#
# Object lines ("NAME OID SYNTAX ACCESS") under the module's root become
# OBJECT-TYPEs; the others (the standard objects) belong to the standard
# modules and are left out. Directives in comments shape the module:
#
#   #@ module NAME ROOT DATE       the module's name, the node that is its
#                                  MODULE-IDENTITY and its LAST-UPDATED
#   #@ revision DATE               a REVISION of the module, newest first
#   #@ node NAME OID               a node of the tree (OBJECT IDENTIFIER)
#   #@ notification NAME OID OBJECT...
#                                  a NOTIFICATION-TYPE with its OBJECTS
#   #@ scalars NAME                the objects up to the next directive are
#                                  scalars of the group NAME (their parent)
#   #@ table NAME                  ... are the columns of the table NAME
#                                  (NAME ends in "Table"), whose rows are
#                                  indexed by the first column
#
# "#:" lines describe what the next directive or object line introduces;
# an object without them is described by its place in its group. Every
# node is registered under its parent: the node whose identifier is its own
# without the last arc.

cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE OR NOT OUTPUT)
  message(FATAL_ERROR "usage: cmake -DSOURCE=FILE -DOUTPUT=FILE -P mib_module.cmake")
endif()

set(_module "")
set(_nodes "")         # nodes, groups, tables, notifications and objects in order
set(_text "")          # the pending description
set(_group "")         # the scalar group or table the object lines belong to
set(_revisions "")
set(_imports "MODULE-IDENTITY;OBJECT-TYPE;enterprises")
set(_names_of_1.3.6.1.4.1 enterprises)

function(fail line why)
  message(FATAL_ERROR "${SOURCE}:${line}: ${why}")
endfunction()

# register(NAME OID LINE): NAME is the node at OID; its parent must exist.
macro(register name oid line)
  if(NOT "${name}" MATCHES "^[a-z][A-Za-z0-9]*$")
    fail(${line} "'${name}' is not an SMIv2 descriptor (a letter, then letters and digits)")
  endif()
  string(LENGTH "${name}" _length)
  if(_length GREATER 64)
    fail(${line} "'${name}' is longer than 64 characters")
  endif()
  if(DEFINED _oid_of_${name})
    fail(${line} "'${name}' is defined twice")
  endif()
  if(DEFINED _names_of_${oid})
    fail(${line} "${oid} is already '${_names_of_${oid}}'")
  endif()
  if(NOT "${oid}" MATCHES "^(.*)\\.([0-9]+)$")
    fail(${line} "bad identifier ${oid}")
  endif()
  set(_parent_oid ${CMAKE_MATCH_1})
  set(_arc ${CMAKE_MATCH_2})
  if(NOT DEFINED _names_of_${_parent_oid})
    fail(${line} "'${name}' (${oid}) has no parent: no node is ${_parent_oid}")
  endif()
  set(_names_of_${oid} ${name})
  set(_oid_of_${name} ${oid})
  set(_value_of_${name} "{ ${_names_of_${_parent_oid}} ${_arc} }")
  set(_text_of_${name} "${_text}")
  set(_text "")
  list(APPEND _nodes ${name})
endmacro()

set(_syntax_INTEGER Integer32)
set(_syntax_OCTET-STRING "OCTET STRING")
set(_syntax_OBJECT-IDENTIFIER "OBJECT IDENTIFIER")
set(_syntax_Counter Counter32)
set(_syntax_Gauge Gauge32)
set(_syntax_TimeTicks TimeTicks)
set(_syntax_IpAddress IpAddress)

file(STRINGS ${SOURCE} _lines)
set(_number 0)
foreach(_line IN LISTS _lines)
  math(EXPR _number "${_number} + 1")
  if(_line MATCHES "^#:[ ]?(.*)$")
    set(_words "${CMAKE_MATCH_1}")
    if(_words MATCHES "[\";]")
      fail(${_number} "a description holds no double quote or semicolon")
    endif()
    if(_text STREQUAL "")
      set(_text "${_words}")
    else()
      string(APPEND _text "\n${_words}")
    endif()
    continue()
  endif()
  if(_line MATCHES "^#@[ ]+([a-z]+)[ ]*(.*)$")
    set(_directive ${CMAKE_MATCH_1})
    string(REGEX REPLACE "[ \t]+" ";" _args "${CMAKE_MATCH_2}")
    list(LENGTH _args _argc)
    if(_directive STREQUAL "module" AND _argc EQUAL 3)
      list(GET _args 0 _module)
      list(GET _args 1 _root)
      list(GET _args 2 _updated)
      set(_module_text "${_text}")
      set(_text "")
    elseif(_directive STREQUAL "revision" AND _argc EQUAL 1)
      list(APPEND _revisions ${_args})
      set(_revision_text_${_args} "${_text}")
      set(_text "")
    elseif(_directive STREQUAL "node" AND _argc EQUAL 2)
      list(GET _args 0 _name)
      list(GET _args 1 _oid)
      register(${_name} ${_oid} ${_number})
      set(_kind_of_${_name} node)
    elseif(_directive STREQUAL "notification" AND _argc GREATER_EQUAL 3)
      list(POP_FRONT _args _name _oid)
      register(${_name} ${_oid} ${_number})
      set(_kind_of_${_name} notification)
      set(_objects_of_${_name} ${_args})
      list(APPEND _imports NOTIFICATION-TYPE)
    elseif(_directive STREQUAL "scalars" AND _argc EQUAL 1)
      set(_group ${_args})
      set(_group_kind scalars)
      set(_group_text "${_text}")
      set(_text "")
    elseif(_directive STREQUAL "table" AND _argc EQUAL 1)
      if(NOT _args MATCHES "^(.+)Table$")
        fail(${_number} "a table's name ends in 'Table': ${_args}")
      endif()
      set(_group ${_args})
      set(_group_kind table)
      set(_group_text "${_text}")
      set(_text "")
    else()
      fail(${_number} "bad directive: ${_line}")
    endif()
    continue()
  endif()
  string(REGEX REPLACE "#.*$" "" _line "${_line}")
  if(_line MATCHES "^[ \t]*$")
    continue()
  endif()
  if(NOT _line MATCHES "^[ \t]*([A-Za-z][A-Za-z0-9_-]*)[ \t]+([0-9.]+)[ \t]+([A-Za-z-]+)[ \t]+([a-z-]+)[ \t]*$")
    fail(${_number} "malformed object line: ${_line}")
  endif()
  set(_name ${CMAKE_MATCH_1})
  set(_oid ${CMAKE_MATCH_2})
  set(_syntax ${CMAKE_MATCH_3})
  set(_access ${CMAKE_MATCH_4})
  if(_module STREQUAL "" OR NOT DEFINED _oid_of_${_root})
    fail(${_number} "object before the module and its root")
  endif()
  string(FIND "${_oid}." "${_oid_of_${_root}}." _at)
  if(NOT _at EQUAL 0)
    set(_text "")
    continue()   # a standard object
  endif()
  if(_group STREQUAL "")
    fail(${_number} "${_name} is in no group (#@ scalars or #@ table)")
  endif()
  if(NOT DEFINED _syntax_${_syntax})
    fail(${_number} "${_name}: no SMIv2 syntax for ${_syntax}")
  endif()
  if(NOT _access MATCHES "^(read-only|read-write)$")
    fail(${_number} "${_name}: access ${_access} has no place in this module")
  endif()
  string(REGEX MATCH "[A-Z][A-Za-z0-9]*" _type "${_syntax_${_syntax}}")
  if(_type MATCHES "^(Integer32|Counter32|Gauge32|TimeTicks|IpAddress)$")
    list(APPEND _imports ${_type})
  endif()
  string(REGEX REPLACE "\\.[0-9]+$" "" _parent "${_oid}")
  set(_object_text "${_text}")
  if(NOT DEFINED _names_of_${_parent})
    # The group's node comes with its first object.
    if(_group_kind STREQUAL "table")
      string(REGEX REPLACE "\\.[0-9]+$" "" _table_oid "${_parent}")
      set(_text "${_group_text}")
      register(${_group} ${_table_oid} ${_number})
      set(_kind_of_${_group} table)
      string(REGEX REPLACE "Table$" "Entry" _entry ${_group})
      set(_text "A row of ${_group}.")
      register(${_entry} ${_parent} ${_number})
      set(_kind_of_${_entry} entry)
      set(_table_of_${_entry} ${_group})
      set(_entry_of_${_group} ${_entry})
      set(_columns_of_${_entry} "")
      set(_index_of_${_entry} ${_name})
    else()
      set(_text "${_group_text}")
      register(${_group} ${_parent} ${_number})
      set(_kind_of_${_group} node)
    endif()
  endif()
  set(_text "${_object_text}")
  if(_text STREQUAL "")
    string(REGEX MATCH "[0-9]+$" _arc "${_oid}")
    if(_kind_of_${_names_of_${_parent}} STREQUAL "entry")
      set(_text "Column ${_arc} of ${_table_of_${_names_of_${_parent}}}.")
    else()
      set(_text "Object ${_arc} of the group ${_names_of_${_parent}}.")
    endif()
  endif()
  register(${_name} ${_oid} ${_number})
  set(_kind_of_${_name} object)
  set(_syntax_of_${_name} "${_syntax_${_syntax}}")
  set(_access_of_${_name} ${_access})
  if(_kind_of_${_names_of_${_parent}} STREQUAL "entry")
    list(APPEND _columns_of_${_names_of_${_parent}} ${_name})
    if(_index_of_${_names_of_${_parent}} STREQUAL _name)
      if(NOT _syntax STREQUAL "INTEGER")
        fail(${_number} "the index column ${_name} is not an INTEGER")
      endif()
      set(_syntax_of_${_name} "Integer32 (0..2147483647)")
    endif()
  endif()
endforeach()

if(_module STREQUAL "")
  fail(${_number} "no '#@ module' directive")
endif()
if(MODULE AND NOT _module STREQUAL MODULE)
  fail(${_number} "the module is ${_module}, not ${MODULE}")
endif()
if(NOT _revisions)
  fail(${_number} "no '#@ revision' directive")
endif()
list(GET _revisions 0 _newest)
if(NOT _newest STREQUAL _updated)
  fail(${_number} "the newest revision ${_newest} is not the module's date ${_updated}")
endif()
foreach(_name IN LISTS _nodes)
  if(_kind_of_${_name} STREQUAL "notification")
    foreach(_object IN LISTS _objects_of_${_name})
      if(NOT _kind_of_${_object} STREQUAL "object")
        message(FATAL_ERROR "${SOURCE}: the notification ${_name} names ${_object}, which is no object")
      endif()
    endforeach()
  endif()
endforeach()

# description(TEXT INDENT OUT): TEXT as a quoted string, its lines after
# the first indented.
function(description text indent out)
  string(REPLACE "\n" "\n${indent}" text "${text}")
  set(${out} "\"${text}\"" PARENT_SCOPE)
endfunction()

list(REMOVE_DUPLICATES _imports)
set(_smi "")
foreach(_word MODULE-IDENTITY OBJECT-TYPE NOTIFICATION-TYPE Integer32 Counter32 Gauge32 TimeTicks IpAddress enterprises)
  if(_word IN_LIST _imports)
    list(APPEND _smi ${_word})
  endif()
endforeach()
list(JOIN _smi ", " _smi)

set(_out "-- ${_module}: the platform's objects, generated from the vesk MIB
-- description (mib/platform.mib); do not edit.

${_module} DEFINITIONS ::= BEGIN

IMPORTS
    ${_smi}
        FROM SNMPv2-SMI;

")
description("${_module_text}" "                  " _d)
string(APPEND _out "${_root} MODULE-IDENTITY
    LAST-UPDATED \"${_updated}\"
    ORGANIZATION \"The vesk authors\"
    CONTACT-INFO \"The vesk authors\"
    DESCRIPTION  ${_d}
")
foreach(_revision IN LISTS _revisions)
  description("${_revision_text_${_revision}}" "                  " _d)
  string(APPEND _out "    REVISION     \"${_revision}\"\n    DESCRIPTION  ${_d}\n")
endforeach()
string(APPEND _out "    ::= ${_value_of_${_root}}\n")

foreach(_name IN LISTS _nodes)
  if(_name STREQUAL _root)
    continue()
  endif()
  set(_kind ${_kind_of_${_name}})
  if(_kind STREQUAL "node")
    string(APPEND _out "\n")
    if(NOT _text_of_${_name} STREQUAL "")
      string(REPLACE "\n" "\n-- " _c "${_text_of_${_name}}")
      string(APPEND _out "-- ${_c}\n")
    endif()
    string(APPEND _out "${_name} OBJECT IDENTIFIER ::= ${_value_of_${_name}}\n")
  elseif(_kind STREQUAL "notification")
    list(JOIN _objects_of_${_name} ", " _objects)
    description("${_text_of_${_name}}" "                 " _d)
    string(APPEND _out "
${_name} NOTIFICATION-TYPE
    OBJECTS     { ${_objects} }
    STATUS      current
    DESCRIPTION ${_d}
    ::= ${_value_of_${_name}}
")
  elseif(_kind STREQUAL "table")
    set(_entry ${_entry_of_${_name}})
    string(SUBSTRING ${_entry} 0 1 _first)
    string(TOUPPER ${_first} _first)
    string(SUBSTRING ${_entry} 1 -1 _rest)
    set(_type_of_${_entry} "${_first}${_rest}")
    description("${_text_of_${_name}}" "                 " _d)
    string(APPEND _out "
${_name} OBJECT-TYPE
    SYNTAX      SEQUENCE OF ${_type_of_${_entry}}
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION ${_d}
    ::= ${_value_of_${_name}}
")
  elseif(_kind STREQUAL "entry")
    description("${_text_of_${_name}}" "                 " _d)
    string(APPEND _out "
${_name} OBJECT-TYPE
    SYNTAX      ${_type_of_${_name}}
    MAX-ACCESS  not-accessible
    STATUS      current
    DESCRIPTION ${_d}
    INDEX       { ${_index_of_${_name}} }
    ::= ${_value_of_${_name}}

${_type_of_${_name}} ::= SEQUENCE {
")
    set(_columns ${_columns_of_${_name}})
    list(LENGTH _columns _n)
    set(_i 0)
    foreach(_column IN LISTS _columns)
      math(EXPR _i "${_i} + 1")
      string(REGEX REPLACE " \\(.*$" "" _bare "${_syntax_of_${_column}}")
      if(_i LESS _n)
        string(APPEND _out "    ${_column} ${_bare},\n")
      else()
        string(APPEND _out "    ${_column} ${_bare}\n")
      endif()
    endforeach()
    string(APPEND _out "}\n")
  elseif(_kind STREQUAL "object")
    description("${_text_of_${_name}}" "                 " _d)
    string(APPEND _out "
${_name} OBJECT-TYPE
    SYNTAX      ${_syntax_of_${_name}}
    MAX-ACCESS  ${_access_of_${_name}}
    STATUS      current
    DESCRIPTION ${_d}
    ::= ${_value_of_${_name}}
")
  endif()
endforeach()
string(APPEND _out "\nEND\n")
file(WRITE ${OUTPUT}.tmp "${_out}")
file(RENAME ${OUTPUT}.tmp ${OUTPUT})
