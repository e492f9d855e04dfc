# Reads the two tables of build/ when included (their columns are described
# in the files themselves):
#
# deliverables.txt sets DETECT_DELIVERABLES, the modules in table order, and
# per module N (upper-cased)
#   DETECT_<N>_NATIVE, DETECT_<N>_PYTHON_VERSION, DETECT_<N>_PROFILE,
#   DETECT_<N>_TARGET_GLIBC, DETECT_<N>_BOARD, DETECT_<N>_SYSTEM
#   DETECT_<N>_SWITCHES      list of switch names
#   DETECT_<N>_LOADED_UNDER  list of X.Y or X.Y=<symbol>
# interpreters.txt sets DETECT_PYTHON_VERSIONS (X.Y, in table order) and
#   DETECT_PYTHON_<X_Y>_RELEASE  the pyenv release installed for it

set(DETECT_TABLES_DIR "${CMAKE_CURRENT_LIST_DIR}")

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

set(DETECT_DELIVERABLES "")
_detect_table_rows(deliverables.txt _detect_rows)
foreach(_detect_row IN LISTS _detect_rows)
  _detect_table_row("${_detect_row}" _detect_
    MODULE NATIVE PYTHON_VERSION PROFILE TARGET_GLIBC BOARD SYSTEM SWITCHES LOADED_UNDER)
  string(TOUPPER "${_detect_MODULE}" _detect_n)
  list(APPEND DETECT_DELIVERABLES ${_detect_MODULE})
  foreach(_detect_column NATIVE PYTHON_VERSION PROFILE TARGET_GLIBC BOARD SYSTEM)
    set(DETECT_${_detect_n}_${_detect_column} "${_detect_${_detect_column}}")
  endforeach()
  separate_arguments(DETECT_${_detect_n}_SWITCHES UNIX_COMMAND "${_detect_SWITCHES}")
  separate_arguments(DETECT_${_detect_n}_LOADED_UNDER UNIX_COMMAND "${_detect_LOADED_UNDER}")
endforeach()

set(DETECT_PYTHON_VERSIONS "")
_detect_table_rows(interpreters.txt _detect_rows)
foreach(_detect_row IN LISTS _detect_rows)
  _detect_table_row("${_detect_row}" _detect_ VERSION RELEASE)
  string(REPLACE "." "_" _detect_v "${_detect_VERSION}")
  list(APPEND DETECT_PYTHON_VERSIONS ${_detect_VERSION})
  set(DETECT_PYTHON_${_detect_v}_RELEASE "${_detect_RELEASE}")
endforeach()
