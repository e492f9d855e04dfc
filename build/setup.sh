#!/usr/bin/env bash
# Brings a Debian 12 machine to the point where every variant builds and
# every test runs: installs the Debian packages that are missing, and fetches
# Debian 12's AArch64 Python into out/ (the .deb files are kept in
# out/aarch64-debs, so a rerun downloads nothing).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
out="$root/out"

host_packages=(
  cmake ninja-build gcc g++ swig valgrind gdb
  gcc-aarch64-linux-gnu g++-aarch64-linux-gnu binutils-aarch64-linux-gnu
  qemu-user
  mypy python3-sphinx
  alsa-utils
)
# Headers for building against the board's own interpreter.
header_packages=(libpython3.11-dev:arm64)
# The interpreter for real runs under qemu, with the libraries it loads;
# libpython3.11-stdlib also holds _testcapi.
python_packages=(
  python3.11-minimal:arm64 libpython3.11-minimal:arm64 libpython3.11-stdlib:arm64
  libc6:arm64 libgcc-s1:arm64 zlib1g:arm64 libexpat1:arm64 libffi8:arm64
  libssl3:arm64 libbz2-1.0:arm64 liblzma5:arm64 libuuid1:arm64
)
# The editors' type checker, from the npm registry, kept in out/pyright.
pyright_version=1.1.414

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

apt_updated=0
apt_update_once() {
  if [ "$apt_updated" -eq 0 ]; then
    as_root apt-get update -q
    apt_updated=1
  fi
}

installed() {
  dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'
}

install_missing_packages() {
  local missing=() p
  for p in "${host_packages[@]}"; do
    installed "$p" || missing+=("$p")
  done
  if [ "${#missing[@]}" -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    apt_update_once
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
  fi
}

# "version release" of each row of build/interpreters.txt.
interpreter_rows() {
  local version release
  while IFS='|' read -r version release; do
    version=${version//[[:space:]]/}
    release=${release//[[:space:]]/}
    case $version in ''|'#'*) continue ;; esac
    echo "$version $release"
  done <"$root/build/interpreters.txt"
}

# Every interpreter the build and its tests use: at $PYTHON_X_Y_ROOT when
# that is set (the build takes the same variable as the default of its cache
# variable PYTHON_X_Y_ROOT), else the table's release under the pyenv root.
check_interpreters() {
  local pyenv_root version release variable prefix python missing=0
  pyenv_root=${PYENV_ROOT:-$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")}
  while read -r version release; do
    variable=PYTHON_${version//./_}_ROOT
    prefix=${!variable:-$pyenv_root/versions/$release}
    python=$prefix/bin/python$version
    if [ ! -x "$python" ]; then
      echo "setup: Python $version is not installed: no $python (install $release with pyenv, or set $variable)" >&2
      missing=1
    fi
  done < <(interpreter_rows)
  [ "$missing" -eq 0 ] || exit 1
}

# Downloads the packages not yet in the cache folder.
fetch_debs() {
  local cache="$out/aarch64-debs" missing=() p
  mkdir -p "$cache"
  for p in "$@"; do
    compgen -G "$cache/${p%%:*}_*_arm64.deb" >/dev/null || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    as_root dpkg --add-architecture arm64
    apt_updated=0
  fi
  if ! apt-cache show "${missing[0]}" >/dev/null 2>&1; then
    apt_update_once
  fi
  echo "setup: downloading ${missing[*]}"
  (cd "$cache" && apt-get -q -o APT::Sandbox::User=root download "${missing[@]}")
}

# Unpacks the packages into a folder of their own; reruns only when the set
# of package files changed.
unpack_debs() {
  local dest=$1 cache="$out/aarch64-debs" files=() p stamp
  shift
  for p in "$@"; do
    files+=("$(compgen -G "$cache/${p%%:*}_*_arm64.deb" | sort | tail -n 1)")
  done
  stamp=$(printf '%s\n' "${files[@]##*/}")
  if [ -f "$dest/.unpacked" ] && [ "$(cat "$dest/.unpacked")" = "$stamp" ]; then
    return
  fi
  rm -rf "$dest"
  mkdir -p "$dest"
  for p in "${files[@]}"; do
    dpkg-deb -x "$p" "$dest"
  done
  printf '%s\n' "$stamp" >"$dest/.unpacked"
}

# argv[0] is the wrapper itself, so the interpreter's sys.executable starts
# child interpreters under qemu too.
write_qemu_wrapper() {
  local wrapper="$out/aarch64-python/usr/bin/python3.11-qemu"
  cat >"$wrapper" <<'EOF'
#!/bin/sh
# Debian 12's AArch64 python3.11, run under qemu-aarch64 on this host.
root=$(cd "$(dirname "$0")/../.." && pwd)
exec qemu-aarch64 -L "$root" -0 "$0" "$root/usr/bin/python3.11" "$@"
EOF
  chmod +x "$wrapper"
}

# Node.js comes with the machine; Debian's nodejs and npm where it does not.
install_node() {
  command -v npm >/dev/null && return
  echo "setup: installing nodejs npm"
  apt_update_once
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q nodejs npm
}

install_pyright() {
  local dest="$out/pyright"
  if [ -f "$dest/.installed" ] && [ "$(cat "$dest/.installed")" = "$pyright_version" ]; then
    return
  fi
  install_node
  echo "setup: installing pyright $pyright_version into $dest"
  rm -rf "$dest"
  mkdir -p "$dest"
  npm install --prefix "$dest" --no-audit --no-fund --no-save "pyright@$pyright_version"
  "$dest/node_modules/.bin/pyright" --version
  printf '%s\n' "$pyright_version" >"$dest/.installed"
}

install_missing_packages
install_pyright
check_interpreters
fetch_debs "${header_packages[@]}" "${python_packages[@]}"
unpack_debs "$out/aarch64-headers" "${header_packages[@]}"
unpack_debs "$out/aarch64-python" "${python_packages[@]}"
write_qemu_wrapper
