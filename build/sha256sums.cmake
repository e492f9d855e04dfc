# cmake -DOUTPUT=<file> -DFILES=<a;b;...> -P sha256sums.cmake
# Writes "<sha256>  <file name>" lines, as sha256sum does, beside the files.
set(_text "")
foreach(_file IN LISTS FILES)
  file(SHA256 "${_file}" _hash)
  get_filename_component(_name "${_file}" NAME)
  string(APPEND _text "${_hash}  ${_name}\n")
endforeach()
file(WRITE "${OUTPUT}" "${_text}")
