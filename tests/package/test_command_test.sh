#!/usr/bin/env bash
# scripts/test.sh and the test lists of a build tree, in a copy of the
# checkout (links to its folders) with a build folder of its own:
#  - configured with the tests on, then off: ctest runs no test left behind
#    by the first configuration, but one test that fails and says how to turn
#    the tests on;
#  - scripts/test.sh in that tree configures it with the tests on again, and
#    KX_JOBS limits both the build's jobs and ctest's parallel tests. Its
#    build and its ctest run are stood in for (cmake --build does nothing,
#    ctest lists the tests it would run), so that nothing is compiled here.
#   test_command_test.sh <source dir> <etcd API schema folder>
set -euo pipefail

source_dir=$1
etcd_api_dir=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/kx_test_command_test.XXXXXX")
trap 'rm -rf "$work"' EXIT

checkout=$work/checkout
mkdir -p "$checkout/scripts" "$checkout/.deps"
for entry in CMakeLists.txt cmake src tests bench demo; do
  ln -s "$source_dir/$entry" "$checkout/$entry"
done
ln -s "$etcd_api_dir" "$checkout/.deps/etcd-api"
cp "$source_dir/scripts/test.sh" "$source_dir/scripts/skip-summary.sh" "$checkout/scripts/"
# The dependencies are installed already.
printf '#!/usr/bin/env bash\n' > "$checkout/scripts/install-deps.sh"

configure() {
  cmake -S "$checkout" -B "$checkout/build" -G Ninja "$@" > "$work/configure.log" 2>&1 ||
    { cat "$work/configure.log"; echo "configuring with $* failed" >&2; exit 1; }
}
# The number of tests ctest lists in the build folder.
listed() { (cd "$checkout/build" && ctest -N) | sed -n 's/^Total Tests: //p'; }

configure -DKX_BUILD_TESTS=ON
with_tests=$(listed)
[ "$with_tests" -gt 1 ] || { echo "a tree with tests lists $with_tests tests" >&2; exit 1; }

configure -DKX_BUILD_TESTS=OFF
without_tests=$(listed)
[ "$without_tests" -eq 1 ] ||
  { echo "a tree without tests lists $without_tests tests (left from before?)" >&2; exit 1; }
grep -q -- "-DKX_BUILD_TESTS=ON" "$work/configure.log" ||
  { cat "$work/configure.log"; echo "configuring without tests does not say how to turn them on" >&2; exit 1; }
if (cd "$checkout/build" && ctest --output-on-failure) > "$work/ctest.log" 2>&1; then
  cat "$work/ctest.log"; echo "ctest passed in a tree without tests" >&2; exit 1
fi
grep -q -- "-DKX_BUILD_TESTS=ON" "$work/ctest.log" ||
  { cat "$work/ctest.log"; echo "ctest in a tree without tests does not say how to turn them on" >&2; exit 1; }

# scripts/test.sh with the build and the test run stood in for.
mkdir "$work/bin"
real_cmake=$(command -v cmake)
real_ctest=$(command -v ctest)
cat > "$work/bin/cmake" <<EOF
#!/usr/bin/env bash
for arg in "\$@"; do
  if [ "\$arg" = --build ]; then echo "cmake \$*" >> "$work/calls"; exit 0; fi
done
exec "$real_cmake" "\$@"
EOF
cat > "$work/bin/ctest" <<EOF
#!/usr/bin/env bash
echo "ctest \$*" >> "$work/calls"
exec "$real_ctest" -N
EOF
chmod +x "$work/bin/cmake" "$work/bin/ctest"
PATH="$work/bin:$PATH" KX_JOBS=2 bash "$checkout/scripts/test.sh" -L unit > "$work/test_sh.log" 2>&1 ||
  { cat "$work/test_sh.log"; echo "scripts/test.sh failed" >&2; exit 1; }
after_test_sh=$(listed)
[ "$after_test_sh" -eq "$with_tests" ] ||
  { echo "after scripts/test.sh the tree lists $after_test_sh tests, not $with_tests" >&2; exit 1; }
grep -q '^cmake --build .* -j 2$' "$work/calls" ||
  { cat "$work/calls"; echo "KX_JOBS=2 did not limit the build" >&2; exit 1; }
grep -q '^ctest .* -j 2 -L unit$' "$work/calls" ||
  { cat "$work/calls"; echo "KX_JOBS=2 did not limit ctest's parallel tests" >&2; exit 1; }
echo "a tree without tests says so; scripts/test.sh turns them on; KX_JOBS limits both"
