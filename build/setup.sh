#!/usr/bin/env bash
# Brings a Debian 12 machine to the point where every variant builds and
# every test runs: installs the Debian packages that are missing, and fetches
# the boards' AArch64 Pythons of build/aarch64-interpreters.txt into out/
# (the .deb files are kept in out/aarch64-debs-<system>/, so a rerun
# downloads nothing).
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

# "system python suite libraries..." of each row of build/aarch64-interpreters.txt.
aarch64_rows() {
  local system python suite libraries
  while IFS='|' read -r system python suite libraries; do
    system=${system//[[:space:]]/}
    case $system in ''|'#'*) continue ;; esac
    echo "${system,,} ${python//[[:space:]]/} ${suite//[[:space:]]/} $libraries"
  done <"$root/build/aarch64-interpreters.txt"
}

# The Debian registry as this machine's own package sources reach it: the
# address that serves the machine's own suite.
registry_uri() {
  local codename
  codename=$(. /etc/os-release && echo "$VERSION_CODENAME")
  apt-get indextargets --format '$(RELEASE) $(REPO_URI)' 'Created-By: Packages' |
    awk -v suite="$codename" '$1 == suite { print $2; exit }'
}

# apt-get with a package list of its own for one suite's arm64 packages,
# under out/apt-<system>/: the machine's sources, lists and status stay
# untouched. The machine's archive keyring verifies the suite.
private_apt() {
  local dir=$1 suite=$2 uri
  shift 2
  if [ ! -f "$dir/sources/$suite.sources" ]; then
    uri=$(registry_uri)
    if [ -z "$uri" ]; then
      echo "setup: no Debian package source of this machine to fetch $suite from" >&2
      exit 1
    fi
    mkdir -p "$dir/sources" "$dir/lists/partial" "$dir/cache/archives/partial"
    : >"$dir/status"
    printf 'Types: deb\nURIs: %s\nSuites: %s\nComponents: main\nArchitectures: arm64\nSigned-By: /usr/share/keyrings/debian-archive-keyring.gpg\n' \
      "$uri" "$suite" >"$dir/sources/$suite.sources"
  fi
  apt-get -q \
    -o Dir::Etc::SourceList=/dev/null -o Dir::Etc::SourceParts="$dir/sources" \
    -o Dir::State::Lists="$dir/lists" -o Dir::State::Status="$dir/status" \
    -o Dir::Cache="$dir/cache" -o APT::Architecture=arm64 -o APT::Architectures=arm64 \
    -o APT::Sandbox::User=root "$@"
}

# The .deb file of a package in a cache folder, if there is one.
cached_deb() {
  compgen -G "$1/${2}_*_arm64.deb" | sort | tail -n 1
}

# Downloads one system's packages not yet in its cache folder.
fetch_debs() {
  local system=$1 suite=$2 cache=$3 missing=() p
  shift 3
  mkdir -p "$cache"
  for p in "$@"; do
    [ -n "$(cached_deb "$cache" "$p")" ] || missing+=("$p")
  done
  [ "${#missing[@]}" -eq 0 ] && return
  echo "setup: downloading $suite's ${missing[*]}"
  private_apt "$out/apt-$system" "$suite" update
  (cd "$cache" && private_apt "$out/apt-$system" "$suite" download "${missing[@]}")
}

# Unpacks the packages into a folder of their own; reruns only when the set
# of package files changed.
unpack_debs() {
  local dest=$1 cache=$2 files=() p stamp
  shift 2
  for p in "$@"; do
    files+=("$(cached_deb "$cache" "$p")")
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
  # A merged-/usr system ships its loader as usr/lib/ld-linux-aarch64.so.1;
  # the /lib that programs name it by comes from its base system.
  [ -e "$dest/lib" ] || ln -s usr/lib "$dest/lib"
  printf '%s\n' "$stamp" >"$dest/.unpacked"
}

# argv[0] is the wrapper itself, so the interpreter's sys.executable starts
# child interpreters under qemu too. Debian 13 builds with pointer
# authentication; qemu's architected algorithm for it makes every call of
# such a build several times slower, its implementation-defined one does not
# and checks the same.
write_qemu_wrapper() {
  local sysroot=$1 python=$2 system=$3
  cat >"$sysroot/usr/bin/python$python-qemu" <<EOF
#!/bin/sh
# The $system board's AArch64 python$python, run under qemu-aarch64 on this host.
root=\$(cd "\$(dirname "\$0")/../.." && pwd)
exec qemu-aarch64 -cpu max,pauth-impdef=on -L "\$root" -0 "\$0" "\$root/usr/bin/python$python" "\$@"
EOF
  chmod +x "$sysroot/usr/bin/python$python-qemu"
}

# Debian's packages leave the standard library's bytecode to be compiled on
# installation; without it every process under qemu compiles what it
# imports again (the suites pass PYTHONDONTWRITEBYTECODE), several times
# slower. Compiled once per unpacking, by the interpreter itself.
compile_stdlib() {
  local sysroot=$1 python=$2
  if [ -f "$sysroot/.compiled" ] && cmp -s "$sysroot/.compiled" "$sysroot/.unpacked"; then
    return
  fi
  echo "setup: compiling the standard library of $sysroot"
  "$sysroot/usr/bin/python$python-qemu" -m compileall -q -j 0 "$sysroot/usr/lib/python$python" >/dev/null
  cp "$sysroot/.unpacked" "$sysroot/.compiled"
}

# Each board system's interpreter, headers and the libraries they load.
install_aarch64_interpreters() {
  local system python suite libraries packages
  while read -r system python suite libraries; do
    # shellcheck disable=SC2206 # the libraries cell is a list of names
    packages=("python$python-minimal" "libpython$python-minimal" "libpython$python-stdlib"
              "libpython$python-dev" $libraries)
    fetch_debs "$system" "$suite" "$out/aarch64-debs-$system" "${packages[@]}"
    unpack_debs "$out/aarch64-$system" "$out/aarch64-debs-$system" "${packages[@]}"
    write_qemu_wrapper "$out/aarch64-$system" "$python" "$system"
    compile_stdlib "$out/aarch64-$system" "$python"
  done < <(aarch64_rows)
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
install_aarch64_interpreters
