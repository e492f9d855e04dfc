# add_deliverable(<key>)
#
# Builds the module source in src/ as the extension module of the row <key>
# of build/deliverables.txt into ${DETECT_OUTPUT_DIR}/<key>/<module>.so.
# Everything that makes one deliverable differ from another enters here, as
# compile definitions, from the table's row (build/tables.cmake): module
# name, native module, target Python, support profile and switches; and,
# from the module's other rows, the Pythons of its other builds. The
# target glibc is the newest the library may require; the ELF checks hold
# it to that. The target is named after the key. Included by
# build/libraries/ only.

file(GLOB DETECT_SOURCES CONFIGURE_DEPENDS "${PROJECT_ROOT}/src/*.cpp")
# Only the method bodies and the engine call sites run on every call; the
# rest (start-up, binding errors, traceback entries, attribute access) is
# built for size, which keeps each library within 32 KiB.
set(DETECT_HOT_SOURCES "${PROJECT_ROOT}/src/detect.cpp" "${PROJECT_ROOT}/src/engine.cpp")
foreach(_hot IN LISTS DETECT_HOT_SOURCES)
  if(NOT _hot IN_LIST DETECT_SOURCES)
    message(FATAL_ERROR "DETECT_HOT_SOURCES names ${_hot}, which is not in src/")
  endif()
endforeach()
set(DETECT_COLD_SOURCES ${DETECT_SOURCES})
list(REMOVE_ITEM DETECT_COLD_SOURCES ${DETECT_HOT_SOURCES})
set_source_files_properties(${DETECT_COLD_SOURCES} PROPERTIES COMPILE_OPTIONS -Os)

# src/cold_refcounts.hpp redefines the interpreter's release macros: a
# header included after it would compile its inline functions with the
# other definition than every other source, two definitions of one inline
# function. So it is the last include of a source, and never one of the
# call path's. Checked whenever a source changes: the build configures again.
foreach(_source IN LISTS DETECT_SOURCES)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${_source}")
  file(STRINGS "${_source}" _includes REGEX "^[ \t]*#[ \t]*include")
  if(NOT _includes MATCHES "cold_refcounts\\.hpp")
    continue()
  endif()
  if(_source IN_LIST DETECT_HOT_SOURCES)
    message(FATAL_ERROR "${_source} is on the call path and must not include cold_refcounts.hpp")
  endif()
  list(GET _includes -1 _last)
  if(NOT _last MATCHES "cold_refcounts\\.hpp")
    message(FATAL_ERROR "${_source}: cold_refcounts.hpp must be its last #include, not before ${_last}")
  endif()
endforeach()

set(DETECT_COMPILE_OPTIONS
  -O2 -DNDEBUG
  -Wall -Wextra -Werror
  -fno-exceptions -fno-rtti -fno-threadsafe-statics)
# Link-time optimisation: calls across the sources are inlined or made
# direct, and what no entry point reaches is left out (about 1.7 KiB of each
# AArch64 library). Each function keeps the -O2 or -Os of its source.
list(APPEND DETECT_COMPILE_OPTIONS -flto)
# Nothing unwinds through the module, so it carries no unwind tables.
set(DETECT_NO_UNWIND_OPTIONS -fno-asynchronous-unwind-tables -fno-unwind-tables)

# The linker's default binding stays (no -z now, no -fno-plt): what lets a
# library load into another interpreter version, whatever flags it is
# loaded with, is that each symbol some version lacks is bound weakly
# (src/python.hpp). The AArch64 linker's 64 KiB maximum page size is kept
# as it is.
set(DETECT_LINK_OPTIONS
  -flto
  -Wl,-z,noexecstack
  -Wl,--as-needed)

if(DETECT_VARIANT STREQUAL "aarch64")
  # The linker's default workaround for erratum 843419 of the Cortex-A53
  # may add a 4 KiB-aligned page of stubs; its ADR form fixes the same
  # instruction pairs in place, which a library this small always allows.
  list(APPEND DETECT_LINK_OPTIONS -Wl,--fix-cortex-a53-843419=adr)
endif()

if(DETECT_VARIANT STREQUAL "asan")
  set(_sanitize -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=all)
  list(APPEND DETECT_COMPILE_OPTIONS -g ${_sanitize})
  list(APPEND DETECT_LINK_OPTIONS ${_sanitize})
else()
  # The sanitizer runtimes need the C++ runtime; every other variant links
  # none: no libstdc++ and no libgcc_s.
  list(APPEND DETECT_LINK_OPTIONS -static-libgcc)
  # No C runtime start files (crti, crtbegin, crtend, crtn): about 900 bytes
  # of each AArch64 library. All they do in a shared library is run its
  # .init_array and .fini_array entries, deregister transactional-memory
  # clones and unwind frames, and at unload call __cxa_finalize for the
  # destructors registered with __dso_handle. The module has none of
  # these: no static constructor or destructor (every global is constant-
  # initialised; -fno-threadsafe-statics, no exceptions, no unwind tables),
  # and a reference to __dso_handle, which the compiler declares hidden,
  # would fail the link. The loader itself would still run any
  # .init_array; the ELF checks (tests/elf) fail on any load or unload hook
  # and on any use of that runtime, so that the assumption cannot lapse
  # unseen.
  list(APPEND DETECT_LINK_OPTIONS -nostartfiles)
  list(APPEND DETECT_COMPILE_OPTIONS ${DETECT_NO_UNWIND_OPTIONS})
  # CMake would hand the C driver the C++ compiler's implicit libraries
  # (libstdc++ among them); the C driver's own defaults are all we link.
  # This is a setting of the directory: build/libraries/ holds nothing but
  # the deliverables.
  set(CMAKE_CXX_IMPLICIT_LINK_LIBRARIES "")
endif()

# The switches that src/config.hpp knows; each is defined 0 or 1.
set(DETECT_KNOWN_SWITCHES GET_NONE_GIVES_FUNCTION CODE_ERRORS_AT_DEF_LINE)

function(add_deliverable key)
  set(D_NAME "${DETECT_${key}_MODULE}")
  set(D_NATIVE "${DETECT_${key}_NATIVE}")
  set(D_PYTHON "${DETECT_${key}_PYTHON_VERSION}")
  if(DETECT_${key}_PROFILE STREQUAL "fastcall")
    set(_fastcall 1)
  elseif(DETECT_${key}_PROFILE STREQUAL "classic")
    set(_fastcall 0)
  else()
    message(FATAL_ERROR "add_deliverable(${key}): profile is fastcall or classic, not '${DETECT_${key}_PROFILE}'")
  endif()
  set(_unknown ${DETECT_${key}_SWITCHES})
  list(REMOVE_ITEM _unknown ${DETECT_KNOWN_SWITCHES})
  if(_unknown)
    message(FATAL_ERROR "add_deliverable(${key}): unknown switch ${_unknown}")
  endif()
  set(_switches "")
  foreach(_switch IN LISTS DETECT_KNOWN_SWITCHES)
    if(_switch IN_LIST DETECT_${key}_SWITCHES)
      list(APPEND _switches DETECT_${_switch}=1)
    else()
      list(APPEND _switches DETECT_${_switch}=0)
    endif()
  endforeach()

  string(REPLACE "." "_" _v "${D_PYTHON}")
  string(REPLACE "." ";" _major_minor "${D_PYTHON}")
  list(GET _major_minor 0 _major)
  list(GET _major_minor 1 _minor)
  if(NOT DEFINED PYTHON_${_v}_INCLUDE_DIR)
    message(FATAL_ERROR "add_deliverable(${key}): no interpreter configured for Python ${D_PYTHON}")
  endif()

  # The cross build may take a version's headers from the target system
  # instead of the host's interpreter.
  if(DETECT_VARIANT STREQUAL "aarch64" AND DEFINED AARCH64_PYTHON_${_v}_INCLUDE_DIRS)
    set(_includes ${AARCH64_PYTHON_${_v}_INCLUDE_DIRS})
  else()
    set(_includes ${PYTHON_${_v}_INCLUDE_DIR})
  endif()
  list(GET _includes 0 _python_h_dir)
  if(NOT EXISTS "${_python_h_dir}/Python.h")
    message(FATAL_ERROR "add_deliverable(${key}): no Python.h in ${_python_h_dir}")
  endif()

  # The module's builds for other Pythons, named when it refuses a wrong one.
  set(_other_pythons "")
  foreach(_other IN LISTS DETECT_DELIVERABLES)
    if(NOT _other STREQUAL key AND DETECT_${_other}_MODULE STREQUAL D_NAME)
      list(APPEND _other_pythons ${DETECT_${_other}_PYTHON_VERSION})
    endif()
  endforeach()
  list(JOIN _other_pythons " or " _other_pythons)

  set(_version_script "${CMAKE_CURRENT_BINARY_DIR}/${key}.map")
  file(CONFIGURE OUTPUT "${_version_script}"
    CONTENT "{\n  global: PyInit_${D_NAME};\n  local: *;\n};\n")

  add_library(${key} MODULE ${DETECT_SOURCES})
  target_include_directories(${key} SYSTEM PRIVATE ${_includes})
  target_compile_definitions(${key} PRIVATE
    DETECT_MODULE=${D_NAME}
    DETECT_NATIVE_MODULE=${D_NATIVE}
    DETECT_PYTHON_MAJOR=${_major}
    DETECT_PYTHON_MINOR=${_minor}
    DETECT_PROFILE_FASTCALL=${_fastcall}
    "DETECT_OTHER_PYTHONS=${_other_pythons}"
    ${_switches})
  target_compile_options(${key} PRIVATE ${DETECT_COMPILE_OPTIONS})
  target_link_options(${key} PRIVATE ${DETECT_LINK_OPTIONS} "-Wl,--version-script=${_version_script}")
  detect_output_dir(_output_dir ${DETECT_VARIANT} ${key})
  set_target_properties(${key} PROPERTIES
    CXX_STANDARD 17
    CXX_STANDARD_REQUIRED ON
    CXX_EXTENSIONS OFF
    POSITION_INDEPENDENT_CODE ON
    # Only PyInit_<module> is exported (the version script); everything
    # else is hidden at compile time too, so calls within stay direct.
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    PREFIX ""
    SUFFIX ".so"
    OUTPUT_NAME ${D_NAME}
    LIBRARY_OUTPUT_DIRECTORY "${_output_dir}"
    LINK_DEPENDS "${_version_script}")
  if(NOT DETECT_VARIANT STREQUAL "asan")
    # Linking through the C driver keeps libstdc++ out of the library.
    set_target_properties(${key} PROPERTIES LINKER_LANGUAGE C)
  endif()
endfunction()
