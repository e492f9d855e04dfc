# <module>.pyi beside each library of this variant: the type stub that
# editors and type checkers read instead of importing the module. It is
# written from the method table, the one list of Detect's methods, by
# write_stub.py under the build's Python 3.11.
#
# add_stub(<key>) sets DETECT_<K>_STUB (K the deliverable's key) in the
# caller's scope.

set(DETECT_METHOD_TABLE "${PROJECT_ROOT}/src/method_table.hpp")
set(DETECT_STUB_WRITER "${CMAKE_CURRENT_LIST_DIR}/write_stub.py")

function(add_stub key)
  detect_output_dir(_dir ${DETECT_VARIANT} ${key})
  set(_stub "${_dir}/${DETECT_${key}_MODULE}.pyi")
  add_custom_command(
    OUTPUT "${_stub}"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${_dir}"
    COMMAND "${PYTHON_3_11_EXECUTABLE}" "${DETECT_STUB_WRITER}"
            --table "${DETECT_METHOD_TABLE}" --module ${DETECT_${key}_MODULE}
            --native ${DETECT_${key}_NATIVE} --python ${DETECT_${key}_PYTHON_VERSION}
            --output "${_stub}"
    DEPENDS "${DETECT_METHOD_TABLE}" "${DETECT_STUB_WRITER}"
    COMMENT "Writing ${_stub}"
    VERBATIM)
  add_custom_target(${key}-stub ALL DEPENDS "${_stub}")
  set(DETECT_${key}_STUB "${_stub}" PARENT_SCOPE)
endfunction()
