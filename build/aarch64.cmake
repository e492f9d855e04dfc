# What the AArch64 side of the build uses: the target system's Python
# headers for the cross build, Debian 12's AArch64 interpreter under qemu and
# the cross binutils for the tests. build/setup.sh fills both folders.

set(AARCH64_HEADERS_ROOT "${DETECT_OUT_ROOT}/aarch64-headers" CACHE PATH
    "Debian 12's AArch64 Python development files, unpacked")
set(AARCH64_PYTHON_ROOT "${DETECT_OUT_ROOT}/aarch64-python" CACHE PATH
    "Debian 12's AArch64 Python 3.11 and the libraries it needs, unpacked")

# Debian 12's Python, and DETECT_AARCH64_DELIVERABLE the deliverable of the
# table that targets it: the one whose suites also run on the AArch64
# interpreter.
set(_aarch64_python_version 3.11)
set(DETECT_AARCH64_DELIVERABLE "")
foreach(_key IN LISTS DETECT_DELIVERABLES)
  if(DETECT_${_key}_PYTHON_VERSION STREQUAL _aarch64_python_version)
    set(DETECT_AARCH64_DELIVERABLE "${_key}")
  endif()
endforeach()
if(NOT DETECT_AARCH64_DELIVERABLE)
  message(FATAL_ERROR "no deliverable in build/deliverables.txt targets Python ${_aarch64_python_version}, "
                      "the AArch64 interpreter's version")
endif()

# That deliverable is built against the headers of the interpreter of its
# board; the wrapper pyconfig.h includes
# <aarch64-linux-gnu/python3.11/pyconfig.h>.
string(REPLACE "." "_" _aarch64_v "${_aarch64_python_version}")
set(AARCH64_PYTHON_${_aarch64_v}_INCLUDE_DIRS
    "${AARCH64_HEADERS_ROOT}/usr/include/python${_aarch64_python_version}"
    "${AARCH64_HEADERS_ROOT}/usr/include")
set(AARCH64_PYTHON_INCLUDE_DIRS ${AARCH64_PYTHON_${_aarch64_v}_INCLUDE_DIRS})

# Runs Debian's AArch64 python3.11 under qemu-aarch64; it is also that
# interpreter's sys.executable, so child interpreters run the same way.
set(DETECT_AARCH64_PYTHON "${AARCH64_PYTHON_ROOT}/usr/bin/python${_aarch64_python_version}-qemu")

find_program(AARCH64_READELF aarch64-linux-gnu-readelf)
find_program(AARCH64_NM aarch64-linux-gnu-nm)
find_program(AARCH64_OBJDUMP aarch64-linux-gnu-objdump)

# out/aarch64/SHA256SUMS, in the form `sha256sum -c` reads in out/aarch64:
# one line per deliverable, naming <key>/<module>.so.
function(add_aarch64_checksums)
  set(_libraries "")
  foreach(_key IN LISTS ARGN)
    detect_output_dir(_dir ${DETECT_VARIANT} ${_key})
    list(APPEND _libraries "${_dir}/${DETECT_${_key}_MODULE}.so")
  endforeach()
  add_custom_command(
    OUTPUT "${DETECT_OUTPUT_DIR}/SHA256SUMS"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${DETECT_OUTPUT_DIR}/SHA256SUMS" "-DFILES=${_libraries}"
            "-DBASE=${DETECT_OUTPUT_DIR}" -P "${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake"
    DEPENDS ${ARGN} "${CMAKE_CURRENT_LIST_DIR}/sha256sums.cmake"
    COMMENT "Writing ${DETECT_OUTPUT_DIR}/SHA256SUMS"
    VERBATIM)
  add_custom_target(aarch64-checksums ALL DEPENDS "${DETECT_OUTPUT_DIR}/SHA256SUMS")
endfunction()
