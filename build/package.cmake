# What goes to a board, per deliverable.
#
# Install component <module>: the library and its stub (build/stubs.cmake),
#   cmake --install <tree> --component <module> --prefix DIR
# puts <module>.so and <module>.pyi straight into DIR, e.g. a package folder.
#
# In the cross build, one archive per deliverable,
#   out/dist/<module>-<version>-<system>-aarch64.tar.gz
# holding <module>-<version>-<system>-aarch64/ with the installed component,
# SHA256SUMS for the library (the line of out/aarch64/SHA256SUMS) and
# BOARD.txt (build/board.txt.in): which Python, which engine module must sit
# beside it, and a check to run on the board. <system> is the system column
# of build/deliverables.txt in lower case without spaces ("debian12").
# The project version goes into these names and texts only, never into a
# library.

set(DETECT_DIST_DIR "${DETECT_OUT_ROOT}/dist")

function(add_install_component name)
  install(TARGETS ${name} LIBRARY DESTINATION . COMPONENT ${name})
  install(FILES "${DETECT_OUTPUT_DIR}/${name}.pyi" DESTINATION . COMPONENT ${name})
endfunction()

function(add_board_archive name)
  string(TOUPPER "${name}" _n)
  string(TOLOWER "${DETECT_${_n}_SYSTEM}" _system)
  string(REPLACE " " "" _system "${_system}")
  set(_base "${name}-${PROJECT_VERSION}-${_system}-aarch64")
  set(_work "${CMAKE_BINARY_DIR}/dist")
  set(_stage "${_work}/${_base}")
  set(_archive "${DETECT_DIST_DIR}/${_base}.tar.gz")

  set(MODULE ${name})
  set(VERSION ${PROJECT_VERSION})
  set(BOARD "${DETECT_${_n}_BOARD}")
  set(SYSTEM "${DETECT_${_n}_SYSTEM}")
  set(PYTHON ${DETECT_${_n}_PYTHON_VERSION})
  set(NATIVE ${DETECT_${_n}_NATIVE})
  set(_board_text "${_work}/${name}.BOARD.txt")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/board.txt.in" "${_board_text}" @ONLY)

  add_custom_command(
    OUTPUT "${_archive}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_stage}"
    COMMAND "${CMAKE_COMMAND}" --install "${CMAKE_BINARY_DIR}" --component ${name} --prefix "${_stage}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${_stage}/SHA256SUMS" "-DFILES=${_stage}/${name}.so"
            -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sha256sums.cmake"
    COMMAND "${CMAKE_COMMAND}" -E copy "${_board_text}" "${_stage}/BOARD.txt"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${DETECT_DIST_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E chdir "${_work}" "${CMAKE_COMMAND}" -E tar czf "${_archive}" "${_base}"
    DEPENDS ${name} "${DETECT_OUTPUT_DIR}/${name}.pyi" "${_board_text}"
            "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sha256sums.cmake"
    COMMENT "Writing ${_archive}"
    VERBATIM)
  add_custom_target(${name}-archive ALL DEPENDS "${_archive}")
endfunction()
