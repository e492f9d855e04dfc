# The installed CPython interpreters, one cache variable per version.
#
# For every version X.Y of build/interpreters.txt (DETECT_PYTHON_VERSIONS)
# this defines
#   PYTHON_X_Y_ROOT         (cache) the installation prefix: the environment
#                           variable PYTHON_X_Y_ROOT when set, else the pyenv
#                           release of the table
#   PYTHON_X_Y_EXECUTABLE   its interpreter
#   PYTHON_X_Y_INCLUDE_DIR  its C headers
#   PYTHON_X_Y_LIBRARY      its shared libpython (read by the symbol checks,
#                           never linked into a deliverable)
# Nothing else in the build names an interpreter's path.

if(DEFINED ENV{PYENV_ROOT})
  set(_pyenv_root_default "$ENV{PYENV_ROOT}")
else()
  execute_process(COMMAND pyenv root
    OUTPUT_VARIABLE _pyenv_root_default
    OUTPUT_STRIP_TRAILING_WHITESPACE
    RESULT_VARIABLE _pyenv_result
    ERROR_QUIET)
  if(NOT _pyenv_result EQUAL 0 OR _pyenv_root_default STREQUAL "")
    set(_pyenv_root_default "$ENV{HOME}/.pyenv")
  endif()
endif()
set(PYENV_ROOT "${_pyenv_root_default}" CACHE PATH "Root of the pyenv installation holding the interpreters")

include("${CMAKE_CURRENT_LIST_DIR}/tables.cmake")

foreach(_version IN LISTS DETECT_PYTHON_VERSIONS)
  string(REPLACE "." "_" _v "${_version}")

  # build/setup.sh checks the same place: $PYTHON_X_Y_ROOT when it is set.
  if(DEFINED ENV{PYTHON_${_v}_ROOT})
    set(_root_default "$ENV{PYTHON_${_v}_ROOT}")
  else()
    set(_root_default "${PYENV_ROOT}/versions/${DETECT_PYTHON_${_v}_RELEASE}")
  endif()
  set(PYTHON_${_v}_ROOT "${_root_default}" CACHE PATH "Installation prefix of Python ${_version}")
  set(_root "${PYTHON_${_v}_ROOT}")

  # Up to 3.7 the headers and the library carry the ABI flag "m".
  if(EXISTS "${_root}/include/python${_version}m")
    set(_abi "m")
  else()
    set(_abi "")
  endif()
  set(PYTHON_${_v}_EXECUTABLE "${_root}/bin/python${_version}")
  set(PYTHON_${_v}_INCLUDE_DIR "${_root}/include/python${_version}${_abi}")
  set(PYTHON_${_v}_LIBRARY "${_root}/lib/libpython${_version}${_abi}.so.1.0")
endforeach()
