#!/usr/bin/env bash
# Installs the built library into a temporary prefix and uses it as a gateway
# would: the library is stripped, every installed header compiles on its own
# with only what kx_kv.pc gives, and a small program (consumer/) builds
# against the prefix through the CMake package and through pkg-config, then
# runs (it also decodes volume metadata records, whole and cut, with the
# installed schema); the README's etcd program (consumer/etcd_client.cc) is
# built both ways too. The README's code is the consumer's: every region
# between "// README begin" and "// README end" in consumer/ appears in
# README.md line for line.
#   install_test.sh <build dir> <C++ compiler> [<extra compile and link flags>
#                   [<compiler launcher>]]
# The extra flags are the sanitizer flags of a sanitizer build: a sanitized
# library loads only into a program built with the same sanitizers. The
# launcher is the build's (ccache): every compile here goes through it, with
# the temporary folder as the cache's base folder, so that headers and a
# consumer unchanged since an earlier run are cache hits whatever that
# folder's name. KX_JOBS (default: one per core) limits the compiles that run
# at once, as it limits the build's (scripts/test.sh).
set -euo pipefail

build_dir=$(cd "$1" && pwd)
cxx=$2
read -r -a extra_flags <<< "${3:-}"
read -r -a launcher <<< "${4:-}"
here=$(cd "$(dirname "$0")" && pwd)
jobs=${KX_JOBS:-$(nproc)}

work=$(mktemp -d "${TMPDIR:-/tmp}/kx_install_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

readme=$(< "$here/../../README.md")
for file in "$here"/consumer/*; do
  awk -v out="$work/snippet" '/\/\/ README end/ { copy = 0 }
    copy { print > (out "." n) }
    /\/\/ README begin/ { copy = 1; n++ }' "$file"
  for snippet in "$work"/snippet.*; do
    [ -e "$snippet" ] || continue
    if [[ "$readme" != *"$(< "$snippet")"* ]]; then
      echo "README.md does not show this code of $file as it is:" >&2
      cat "$snippet" >&2
      exit 1
    fi
    rm "$snippet"
  done
done
prefix=$work/prefix
# Paths under $work reach the cache relative to the working folder.
export CCACHE_BASEDIR=$work
cd "$work"

cmake --install "$build_dir" --prefix "$prefix" > "$work/install.log" ||
  { cat "$work/install.log"; exit 1; }

libs=("$prefix"/lib*/libkx_kv.so.*.*.*)
[ -f "${libs[0]}" ] || { echo "no versioned libkx_kv.so under $prefix" >&2; exit 1; }
soname=$(objdump -p "${libs[0]}" | awk '$1 == "SONAME" { print $2 }')
[ "$soname" = libkx_kv.so.1 ] || { echo "SONAME is '$soname', not libkx_kv.so.1" >&2; exit 1; }
# Installed stripped by default (KX_INSTALL_STRIP).
if objdump -h "${libs[0]}" | grep -q '\.debug_info'; then
  echo "the installed ${libs[0]} still has its debug information" >&2
  exit 1
fi

pc_file=$(find "$prefix" -name kx_kv.pc)
export PKG_CONFIG_PATH=$(dirname "$pc_file")
read -r -a cflags <<< "$(pkg-config --cflags kx_kv)"
read -r -a ldflags <<< "$(pkg-config --libs kx_kv)"
libdir=$(pkg-config --variable=libdir kx_kv)

# Each header on its own, warnings as errors, as a strict consumer builds.
# (A file of its own for each: the cache does not take a source on stdin.)
export KX_CXX="${launcher[*]} $cxx" KX_CFLAGS="${cflags[*]}"
export KX_INCLUDE_DIR=$(pkg-config --variable=includedir kx_kv)
mkdir "$work/headers"
find "$KX_INCLUDE_DIR" -name '*.h' -print0 | xargs -0 -n 1 -P "$jobs" bash -c '
  name=${1#"$KX_INCLUDE_DIR"/}
  source=headers/${name//\//_}.cc
  echo "#include \"$name\"" > "$source"
  $KX_CXX -std=c++17 -fsyntax-only -Wall -Wextra -Werror $KX_CFLAGS "$source" ||
    { echo "installed header $name does not compile on its own" >&2; exit 1; }' _

# The CMake package, with the consumer's sources copied under $work for the
# cache.
cp -r "$here/consumer" "$work/consumer"
cmake -S "$work/consumer" -B "$work/cmake-build" -G Ninja -DCMAKE_CXX_COMPILER="$cxx" \
  -DCMAKE_CXX_COMPILER_LAUNCHER="$(IFS=";"; echo "${launcher[*]}")" \
  -DCMAKE_PREFIX_PATH="$prefix" -DKX_PREFIX="$prefix" \
  -DCMAKE_CXX_FLAGS="${extra_flags[*]}" -DCMAKE_EXE_LINKER_FLAGS="${extra_flags[*]}" \
  > "$work/cmake-configure.log" || { cat "$work/cmake-configure.log"; exit 1; }
cmake --build "$work/cmake-build" -j "$jobs"
"$work/cmake-build/consumer"

# pkg-config.
"${launcher[@]}" "$cxx" -std=c++17 "${extra_flags[@]}" "${cflags[@]}" -c consumer/consumer.cc \
  -o consumer-pc.o
"$cxx" "${extra_flags[@]}" consumer-pc.o -o "$work/consumer-pc" "${ldflags[@]}" -Wl,-rpath,"$libdir"
"$work/consumer-pc"
"${launcher[@]}" "$cxx" -std=c++17 "${extra_flags[@]}" "${cflags[@]}" -c consumer/etcd_client.cc \
  -o etcd-client-pc.o
"$cxx" "${extra_flags[@]}" etcd-client-pc.o -o "$work/etcd-client-pc" "${ldflags[@]}" \
  -Wl,-rpath,"$libdir"
echo "installed, built both ways and ran"
