# cmake -DOUTPUT=<file> -DFILES=<a;b;...> -DBASE=<dir> -P sha256sums.cmake
# Writes "<sha256>  <file name>" lines, as sha256sum does, naming each file
# by its path below BASE, the folder where `sha256sum -c` runs.
set(_text "")
foreach(_file IN LISTS FILES)
  file(SHA256 "${_file}" _hash)
  file(RELATIVE_PATH _name "${BASE}" "${_file}")
  string(APPEND _text "${_hash}  ${_name}\n")
endforeach()
file(WRITE "${OUTPUT}" "${_text}")
