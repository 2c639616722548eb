#!/usr/bin/env bash
# Installs every build, test and demo dependency from Debian's packages.
# Idempotent: packages already present are not fetched again, and etcd's API
# schemas are unpacked into .deps/etcd-api only once.
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
# Boost: the header-only libraries, and the -dev packages of only the compiled
# components that CMakeLists.txt asks for (log and log_setup, thread, json,
# system, filesystem, chrono, stacktrace_backtrace). libboost1.81-all-dev
# would bring MPI, Fortran and RDMA packages that nothing here uses.
# pkg-config serves the installed-package test; lld links the tests,
# benchmarks and demo (a quarter of the time GNU ld takes; the library itself
# is linked by GNU ld). Recommended packages are not installed: nothing here
# uses them (fonts and image libraries, make).
packages=(cmake ninja-build ccache g++ lld pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libboost1.81-dev libboost-log1.81-dev libboost-thread1.81-dev
          libboost-json1.81-dev libboost-system1.81-dev libboost-filesystem1.81-dev
          libboost-chrono1.81-dev libboost-stacktrace1.81-dev
          libfmt-dev libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
          libssl-dev etcd-server etcd-client)
api_packages=(golang-etcd-server-dev golang-github-gogo-protobuf-dev
              golang-github-gogo-googleapis-dev)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

api_dir="$top/.deps/etcd-api"
need_api=0
[ -f "$api_dir/.complete" ] || need_api=1

if [ ${#missing[@]} -gt 0 ] || [ $need_api -eq 1 ]; then
  "${sudo_cmd[@]}" apt-get update -qq
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# etcd's published API schemas: downloaded as packages and unpacked, never
# installed (the server package would pull in a Go toolchain's worth of deps).
if [ $need_api -eq 1 ]; then
  rm -rf "$api_dir"
  mkdir -p "$api_dir/debs" "$api_dir/root"
  (cd "$api_dir/debs" && apt-get download "${api_packages[@]}")
  for deb in "$api_dir"/debs/*.deb; do dpkg -x "$deb" "$api_dir/root"; done
  touch "$api_dir/.complete"
fi
