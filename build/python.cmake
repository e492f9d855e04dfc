# The installed CPython interpreters, one cache variable per version.
#
# For every version X.Y in DETECT_PYTHON_VERSIONS this defines
#   PYTHON_X_Y_ROOT         (cache) the installation prefix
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

# Version and the release installed for it.
set(_python_releases
  3.6 3.6.15
  3.7 3.7.16
  3.8 3.8.18
  3.9 3.9.18
  3.10 3.10.13
  3.11 3.11.7
  3.12 3.12.1
  3.13 3.13.0)

set(DETECT_PYTHON_VERSIONS "")
while(_python_releases)
  list(POP_FRONT _python_releases _version _release)
  list(APPEND DETECT_PYTHON_VERSIONS ${_version})
  string(REPLACE "." "_" _v "${_version}")

  set(PYTHON_${_v}_ROOT "${PYENV_ROOT}/versions/${_release}" CACHE PATH "Installation prefix of Python ${_version}")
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
endwhile()
