# What goes to a board, per deliverable.
#
# Install component <key>: the library and its stub (build/stubs.cmake),
#   cmake --install <tree> --component <key> --prefix DIR
# puts <module>.so and <module>.pyi straight into DIR, e.g. a package folder.
#
# In the cross build, one archive per deliverable,
#   out/dist/<module>-<version>-<system slug>-aarch64.tar.gz
# holding <module>-<version>-<system slug>-aarch64/ with the installed
# component, SHA256SUMS for the library (its checksum as in
# out/aarch64/SHA256SUMS) and BOARD.txt (build/board.txt.in): which Python,
# which engine module must sit beside it, and a check to run on the board.
# The system slug is the system column of build/deliverables.txt in lower
# case without spaces ("debian12"): a module has one archive per system.
# The project version goes into these names and texts only, never into a
# library.

set(DETECT_DIST_DIR "${DETECT_OUT_ROOT}/dist")

function(add_install_component key)
  install(TARGETS ${key} LIBRARY DESTINATION . COMPONENT ${key})
  install(FILES "${DETECT_${key}_STUB}" DESTINATION . COMPONENT ${key})
endfunction()

function(add_board_archive key)
  set(name ${DETECT_${key}_MODULE})
  detect_archive_base(_base ${key} ${PROJECT_VERSION})
  set(_work "${CMAKE_BINARY_DIR}/dist")
  set(_stage "${_work}/${_base}")
  set(_archive "${DETECT_DIST_DIR}/${_base}.tar.gz")

  set(MODULE ${name})
  set(VERSION ${PROJECT_VERSION})
  set(BOARD "${DETECT_${key}_BOARD}")
  set(SYSTEM "${DETECT_${key}_SYSTEM}")
  set(PYTHON ${DETECT_${key}_PYTHON_VERSION})
  set(NATIVE ${DETECT_${key}_NATIVE})
  set(_board_text "${_work}/${key}.BOARD.txt")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/board.txt.in" "${_board_text}" @ONLY)

  add_custom_command(
    OUTPUT "${_archive}"
    COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_stage}"
    COMMAND "${CMAKE_COMMAND}" --install "${CMAKE_BINARY_DIR}" --component ${key} --prefix "${_stage}"
    COMMAND "${CMAKE_COMMAND}" "-DOUTPUT=${_stage}/SHA256SUMS" "-DFILES=${_stage}/${name}.so"
            "-DBASE=${_stage}" -P "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sha256sums.cmake"
    COMMAND "${CMAKE_COMMAND}" -E copy "${_board_text}" "${_stage}/BOARD.txt"
    COMMAND "${CMAKE_COMMAND}" -E make_directory "${DETECT_DIST_DIR}"
    COMMAND "${CMAKE_COMMAND}" -E chdir "${_work}" "${CMAKE_COMMAND}" -E tar czf "${_archive}" "${_base}"
    DEPENDS ${key} "${DETECT_${key}_STUB}" "${_board_text}"
            "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/sha256sums.cmake"
    COMMENT "Writing ${_archive}"
    VERBATIM)
  add_custom_target(${key}-archive ALL DEPENDS "${_archive}")
endfunction()
