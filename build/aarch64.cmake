# What the AArch64 side of the build uses: the boards' own AArch64 Pythons
# (build/aarch64-interpreters.txt), their headers for the cross build and
# their interpreters under qemu for the tests, and the cross binutils.
# build/setup.sh unpacks each system's packages into out/aarch64-<slug>/.
#
# Per version X.Y of that table (X_Y):
#   AARCH64_PYTHON_<X_Y>_INCLUDE_DIRS  its headers; the wrapper pyconfig.h
#                                      includes <aarch64-linux-gnu/pythonX.Y/pyconfig.h>
#   DETECT_AARCH64_PYTHON_<X_Y>        its interpreter, run by qemu-aarch64; it
#                                      is also its sys.executable, so child
#                                      interpreters run the same way
# Per deliverable K:
#   DETECT_<K>_AARCH64_PYTHON          the AArch64 interpreter its AArch64
#                                      tests run on
# DETECT_AARCH64_DELIVERABLES          the deliverables of those interpreters'
#                                      versions, whose suites run there
foreach(_version IN LISTS DETECT_AARCH64_PYTHON_VERSIONS)
  string(REPLACE "." "_" _v "${_version}")
  set(_sysroot "${DETECT_OUT_ROOT}/aarch64-${DETECT_AARCH64_${_v}_SYSTEM_SLUG}")
  set(AARCH64_PYTHON_${_v}_INCLUDE_DIRS "${_sysroot}/usr/include/python${_version}" "${_sysroot}/usr/include")
  set(DETECT_AARCH64_PYTHON_${_v} "${_sysroot}/usr/bin/python${_version}-qemu")
endforeach()

# A deliverable of another version is loaded by the first AArch64
# interpreter of the table, which refuses it.
set(DETECT_AARCH64_DELIVERABLES "")
foreach(_key IN LISTS DETECT_DELIVERABLES)
  set(_version "${DETECT_${_key}_PYTHON_VERSION}")
  if(_version IN_LIST DETECT_AARCH64_PYTHON_VERSIONS)
    list(APPEND DETECT_AARCH64_DELIVERABLES ${_key})
  else()
    list(GET DETECT_AARCH64_PYTHON_VERSIONS 0 _version)
  endif()
  string(REPLACE "." "_" _v "${_version}")
  set(DETECT_${_key}_AARCH64_PYTHON "${DETECT_AARCH64_PYTHON_${_v}}")
endforeach()
if(NOT DETECT_AARCH64_DELIVERABLES)
  message(FATAL_ERROR "no deliverable in build/deliverables.txt targets a Python of "
                      "build/aarch64-interpreters.txt (${DETECT_AARCH64_PYTHON_VERSIONS})")
endif()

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
