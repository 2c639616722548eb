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
# uses them (fonts and image libraries, make). gdb prints a hung test suite's
# stacks (tests/support/run_suites.sh): about 9 MB to fetch on a bare Debian
# 12, and most machines have it.
packages=(cmake ninja-build ccache g++ lld gdb pkg-config libgtest-dev libgmock-dev libbenchmark-dev
          libboost1.81-dev libboost-log1.81-dev libboost-thread1.81-dev
          libboost-json1.81-dev libboost-system1.81-dev libboost-filesystem1.81-dev
          libboost-chrono1.81-dev libboost-stacktrace1.81-dev
          libfmt-dev libprotobuf-dev protobuf-compiler libgrpc++-dev protobuf-compiler-grpc
          libssl-dev etcd-server etcd-client)
api_packages=(golang-etcd-server-dev golang-github-gogo-protobuf-dev
              golang-github-gogo-googleapis-dev)

sudo_cmd=()
[ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)

api_dir="$top/.deps/etcd-api"
missing=()
need_api=0
check() {
  missing=()
  for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  need_api=0
  [ -f "$api_dir/.complete" ] || need_api=1
}
check
[ ${#missing[@]} -gt 0 ] || [ $need_api -eq 1 ] || exit 0

# Runs at once (two checkouts' CI on one machine) take turns, and a run that
# waited looks again at what is missing. apt's own locks would fail the second
# run at once: `apt-get update` does not wait for the lists' lock
# (DPkg::Lock::Timeout covers only dpkg's), so an update that finds it held by
# another apt (not one of these runs) is tried again for up to 10 minutes.
exec 9>>/tmp/kx-install-deps.lock
flock -w 1800 9
check
apt_update() {
  local deadline=$((SECONDS + 600)) out
  while ! out=$("${sudo_cmd[@]}" apt-get update -qq 2>&1); do
    if [[ $out != *"Could not get lock"* ]] || ((SECONDS >= deadline)); then
      printf '%s\n' "$out" >&2
      return 1
    fi
    sleep 5
  done
  [ -z "$out" ] || printf '%s\n' "$out"
}

if [ ${#missing[@]} -gt 0 ] || [ $need_api -eq 1 ]; then
  apt_update
fi
if [ ${#missing[@]} -gt 0 ]; then
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends \
    -o DPkg::Lock::Timeout=600 "${missing[@]}"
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
