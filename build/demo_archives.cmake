# The demo for a board, per deliverable, written by the cross build beside
# the module archive (build/package.cmake):
#   out/dist/<module>-<version>-<system slug>-aarch64-demo.tar.gz
# holding <that name without .tar.gz>/ with
#   run-demo.sh          (examples/run-demo.sh.in) takes the library from the
#                        module archive beside the folder and runs the example
#                        over the sample, printing its three detections
#   engine/_<native>.so  the demo engine built for the deliverable's board
#   examples/            the example program and the files it reads
#   build/               the tables it reads and the one project() line that
#                        states the version (CMakeLists.txt)
#   sample.wav, sample.expected   the sample and the detections it holds
# Uses the engines of engine/CMakeLists.txt (targets kestrik_engine_<key>).

if(DETECT_VARIANT STREQUAL "aarch64")
  set(DEMO_EXAMPLE_FILES detect_wav.py wav_reader.py resample.py package_layout.py make_sample.py
                         demo.res rising.model chirp.model)
  set(DEMO_BUILD_FILES tables.py deliverables.txt interpreters.txt CMakeLists.txt)

  # The sample is the same for every deliverable; any of the build's
  # interpreters makes it.
  list(GET DETECT_PYTHON_VERSIONS 0 _demo_version)
  string(REPLACE "." "_" _demo_v "${_demo_version}")
  set(_demo_sample "${CMAKE_BINARY_DIR}/demo/sample.wav")
  set(_demo_expected "${CMAKE_BINARY_DIR}/demo/sample.expected")
  add_custom_command(
    OUTPUT "${_demo_sample}" "${_demo_expected}"
    COMMAND "${PYTHON_${_demo_v}_EXECUTABLE}" -B "${PROJECT_ROOT}/examples/make_sample.py"
            --wav "${_demo_sample}" --expected "${_demo_expected}"
    DEPENDS "${PROJECT_ROOT}/examples/make_sample.py" "${PROJECT_ROOT}/examples/rising.model"
            "${PROJECT_ROOT}/examples/chirp.model"
    COMMENT "Writing the demo sample"
    VERBATIM)

  set(_demo_sources "")
  foreach(_file IN LISTS DEMO_EXAMPLE_FILES)
    list(APPEND _demo_sources "${PROJECT_ROOT}/examples/${_file}")
  endforeach()
  set(_demo_tables "")
  foreach(_file IN LISTS DEMO_BUILD_FILES)
    list(APPEND _demo_tables "${CMAKE_CURRENT_LIST_DIR}/${_file}")
  endforeach()

  foreach(_key IN LISTS DETECT_DELIVERABLES)
    detect_archive_base(MODULE_ARCHIVE ${_key} ${PROJECT_VERSION})
    set(_base "${MODULE_ARCHIVE}-demo")
    set(_work "${CMAKE_BINARY_DIR}/dist")
    set(_stage "${_work}/${_base}")
    set(_archive "${DETECT_DIST_DIR}/${_base}.tar.gz")
    detect_engine_dir(_engine aarch64 ${_key})

    set(KEY ${_key})
    set(MODULE ${DETECT_${_key}_MODULE})
    set(BOARD "${DETECT_${_key}_BOARD}")
    set(SYSTEM "${DETECT_${_key}_SYSTEM}")
    set(PYTHON ${DETECT_${_key}_PYTHON_VERSION})
    set(_script "${_work}/${_key}.run-demo.sh")
    configure_file("${PROJECT_ROOT}/examples/run-demo.sh.in" "${_script}" @ONLY
                   FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                    WORLD_READ WORLD_EXECUTE)

    add_custom_command(
      OUTPUT "${_archive}"
      COMMAND "${CMAKE_COMMAND}" -E rm -rf "${_stage}"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${_stage}/engine" "${_stage}/examples" "${_stage}/build"
      COMMAND "${CMAKE_COMMAND}" -E copy "${_engine}/${DETECT_${_key}_NATIVE}.so" "${_stage}/engine/"
      COMMAND "${CMAKE_COMMAND}" -E copy ${_demo_sources} "${_stage}/examples/"
      COMMAND "${CMAKE_COMMAND}" -E copy ${_demo_tables} "${_stage}/build/"
      COMMAND "${CMAKE_COMMAND}" -E copy "${_demo_sample}" "${_demo_expected}" "${_stage}/"
      COMMAND "${CMAKE_COMMAND}" -E copy "${_script}" "${_stage}/run-demo.sh"
      COMMAND "${CMAKE_COMMAND}" -E make_directory "${DETECT_DIST_DIR}"
      COMMAND "${CMAKE_COMMAND}" -E chdir "${_work}" "${CMAKE_COMMAND}" -E tar czf "${_archive}" "${_base}"
      DEPENDS kestrik_engine_${_key} ${_demo_sources} ${_demo_tables} "${_demo_sample}" "${_demo_expected}"
              "${_script}"
      COMMENT "Writing ${_archive}"
      VERBATIM)
    add_custom_target(${_key}-demo-archive ALL DEPENDS "${_archive}")
  endforeach()
endif()
