# Reads the two tables of build/ when included (their columns are described
# in the files themselves):
#
# deliverables.txt sets DETECT_DELIVERABLES, the rows' keys in table order:
# <module>-py<X.Y> ("pellory-py3.11"), since one module has a row per
# Python; and per key K
#   DETECT_<K>_MODULE, DETECT_<K>_NATIVE, DETECT_<K>_PYTHON_VERSION,
#   DETECT_<K>_PROFILE, DETECT_<K>_TARGET_GLIBC, DETECT_<K>_BOARD,
#   DETECT_<K>_SYSTEM
#   DETECT_<K>_SYSTEM_SLUG   the system lower-cased without spaces ("debian12")
#   DETECT_<K>_SWITCHES      list of switch names
# interpreters.txt sets DETECT_PYTHON_VERSIONS (X.Y, in table order) and
#   DETECT_PYTHON_<X_Y>_RELEASE  the pyenv release installed for it
# aarch64-interpreters.txt sets DETECT_AARCH64_PYTHON_VERSIONS (X.Y, in
# table order) and
#   DETECT_AARCH64_<X_Y>_SYSTEM, DETECT_AARCH64_<X_Y>_SYSTEM_SLUG  the board
#                                system whose python3 it is
#
# The outputs of each deliverable are named here too (build/tables.py names
# the same): detect_output_dir(), detect_engine_dir(), detect_archive_base().

# DETECT_TABLES_DIR, when set before, reads the tables of another folder.
if(NOT DEFINED DETECT_TABLES_DIR)
  set(DETECT_TABLES_DIR "${CMAKE_CURRENT_LIST_DIR}")
endif()
get_filename_component(DETECT_OUT_ROOT "${CMAKE_CURRENT_LIST_DIR}/../out" ABSOLUTE)

# Sets <prefix><column> to each cell of one table row, stripped. Cells are
# padded before splitting so that an empty one stays a list element.
function(_detect_table_row row prefix)
  string(REPLACE "|" " ; " _cells " ${row} ")
  list(LENGTH _cells _found)
  list(LENGTH ARGN _wanted)
  if(NOT _found EQUAL _wanted)
    message(FATAL_ERROR "${_found} columns instead of ${_wanted} in this row of a table in ${DETECT_TABLES_DIR}:\n${row}")
  endif()
  foreach(_column IN LISTS ARGN)
    list(POP_FRONT _cells _cell)
    string(STRIP "${_cell}" _cell)
    set(${prefix}${_column} "${_cell}" PARENT_SCOPE)
  endforeach()
endfunction()

# The rows of a table: every line but comments and blank ones. A change to
# the table configures the tree again.
function(_detect_table_rows file out)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${DETECT_TABLES_DIR}/${file}")
  file(STRINGS "${DETECT_TABLES_DIR}/${file}" _rows REGEX "^[ \t]*[^# \t]")
  set(${out} "${_rows}" PARENT_SCOPE)
endfunction()

# The system lower-cased without spaces ("debian12").
function(_detect_system_slug var system)
  string(TOLOWER "${system}" _slug)
  string(REPLACE " " "" _slug "${_slug}")
  set(${var} "${_slug}" PARENT_SCOPE)
endfunction()

set(DETECT_DELIVERABLES "")
_detect_table_rows(deliverables.txt _detect_rows)
foreach(_detect_row IN LISTS _detect_rows)
  _detect_table_row("${_detect_row}" _detect_
    MODULE NATIVE PYTHON_VERSION PROFILE TARGET_GLIBC BOARD SYSTEM SWITCHES)
  set(_detect_k "${_detect_MODULE}-py${_detect_PYTHON_VERSION}")
  if(_detect_k IN_LIST DETECT_DELIVERABLES)
    message(FATAL_ERROR "build/deliverables.txt: two rows of ${_detect_MODULE} for Python ${_detect_PYTHON_VERSION}")
  endif()
  list(APPEND DETECT_DELIVERABLES ${_detect_k})
  foreach(_detect_column MODULE NATIVE PYTHON_VERSION PROFILE TARGET_GLIBC BOARD SYSTEM)
    set(DETECT_${_detect_k}_${_detect_column} "${_detect_${_detect_column}}")
  endforeach()
  _detect_system_slug(DETECT_${_detect_k}_SYSTEM_SLUG "${_detect_SYSTEM}")
  separate_arguments(DETECT_${_detect_k}_SWITCHES UNIX_COMMAND "${_detect_SWITCHES}")
endforeach()

# detect_output_dir(<var> <variant> <key>): out/<variant>/<key>, which holds
# the deliverable's <module>.so and <module>.pyi.
function(detect_output_dir var variant key)
  set(${var} "${DETECT_OUT_ROOT}/${variant}/${key}" PARENT_SCOPE)
endfunction()

# detect_engine_dir(<var> <variant> <key>): the demo engine built for a
# deliverable, out/engine/<key> on the host, out/<variant>/engine/<key> else.
function(detect_engine_dir var variant key)
  if(variant STREQUAL "host")
    set(${var} "${DETECT_OUT_ROOT}/engine/${key}" PARENT_SCOPE)
  else()
    set(${var} "${DETECT_OUT_ROOT}/${variant}/engine/${key}" PARENT_SCOPE)
  endif()
endfunction()

# detect_archive_base(<var> <key> <version>): the name of a deliverable's
# archive for its board, and of the one folder it holds.
function(detect_archive_base var key version)
  set(${var} "${DETECT_${key}_MODULE}-${version}-${DETECT_${key}_SYSTEM_SLUG}-aarch64" PARENT_SCOPE)
endfunction()

set(DETECT_PYTHON_VERSIONS "")
_detect_table_rows(interpreters.txt _detect_rows)
foreach(_detect_row IN LISTS _detect_rows)
  _detect_table_row("${_detect_row}" _detect_ VERSION RELEASE)
  string(REPLACE "." "_" _detect_v "${_detect_VERSION}")
  list(APPEND DETECT_PYTHON_VERSIONS ${_detect_VERSION})
  set(DETECT_PYTHON_${_detect_v}_RELEASE "${_detect_RELEASE}")
endforeach()

set(DETECT_AARCH64_PYTHON_VERSIONS "")
_detect_table_rows(aarch64-interpreters.txt _detect_rows)
foreach(_detect_row IN LISTS _detect_rows)
  _detect_table_row("${_detect_row}" _detect_ SYSTEM VERSION SUITE LIBRARIES)
  string(REPLACE "." "_" _detect_v "${_detect_VERSION}")
  list(APPEND DETECT_AARCH64_PYTHON_VERSIONS ${_detect_VERSION})
  set(DETECT_AARCH64_${_detect_v}_SYSTEM "${_detect_SYSTEM}")
  _detect_system_slug(DETECT_AARCH64_${_detect_v}_SYSTEM_SLUG "${_detect_SYSTEM}")
endforeach()
