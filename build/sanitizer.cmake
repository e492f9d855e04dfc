# What the tests need to run a suite on the sanitizer build (out/asan/): the
# runtimes to preload into an interpreter that was not built with them.
#   DETECT_ASAN_RUNTIME       libasan.so of the host compiler
#   DETECT_UBSAN_RUNTIME      libubsan.so of the host compiler
#   DETECT_SANITIZER_PRELOAD  both, as an LD_PRELOAD value (ASan first)
#   DETECT_LSAN_SUPPRESSIONS  tests/sanitizer/lsan.supp: leak suppressions for
#                             an interpreter's own allocations
# The target interpreters (3.6, 3.8, 3.10, 3.11) run clean with
# PYTHONMALLOC=malloc and leak detection on; 3.12 does not (it leaks at exit).

function(_detect_runtime_path out library)
  execute_process(COMMAND "${CMAKE_C_COMPILER}" "-print-file-name=${library}"
    OUTPUT_VARIABLE _path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${_path}" OR NOT EXISTS "${_path}")
    message(FATAL_ERROR "the compiler has no ${library} (got '${_path}')")
  endif()
  get_filename_component(_path "${_path}" REALPATH)
  set(${out} "${_path}" PARENT_SCOPE)
endfunction()

_detect_runtime_path(DETECT_ASAN_RUNTIME libasan.so)
_detect_runtime_path(DETECT_UBSAN_RUNTIME libubsan.so)
set(DETECT_SANITIZER_PRELOAD "${DETECT_ASAN_RUNTIME}:${DETECT_UBSAN_RUNTIME}")
set(DETECT_LSAN_SUPPRESSIONS "${PROJECT_ROOT}/tests/sanitizer/lsan.supp")
