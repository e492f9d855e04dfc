# <module>.pyi beside each library of this variant: the type stub that
# editors and type checkers read instead of importing the module. It is
# written from the method table, the one list of Detect's methods, by
# write_stub.py under the build's Python 3.11.
#
# add_stub(<module>) sets DETECT_<N>_STUB (module upper-cased as N) in the
# caller's scope.

set(DETECT_METHOD_TABLE "${PROJECT_ROOT}/src/method_table.hpp")
set(DETECT_STUB_WRITER "${CMAKE_CURRENT_LIST_DIR}/write_stub.py")

function(add_stub name)
  string(TOUPPER "${name}" _n)
  set(_stub "${DETECT_OUTPUT_DIR}/${name}.pyi")
  add_custom_command(
    OUTPUT "${_stub}"
    COMMAND "${PYTHON_3_11_EXECUTABLE}" "${DETECT_STUB_WRITER}"
            --table "${DETECT_METHOD_TABLE}" --module ${name}
            --native ${DETECT_${_n}_NATIVE} --python ${DETECT_${_n}_PYTHON_VERSION}
            --output "${_stub}"
    DEPENDS "${DETECT_METHOD_TABLE}" "${DETECT_STUB_WRITER}"
    COMMENT "Writing ${_stub}"
    VERBATIM)
  add_custom_target(${name}-stub ALL DEPENDS "${_stub}")
  set(DETECT_${_n}_STUB "${_stub}" PARENT_SCOPE)
endfunction()
