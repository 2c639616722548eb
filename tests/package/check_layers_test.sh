#!/usr/bin/env bash
# cmake/check_layers.cmake over a small tree: includes down or sideways pass,
# an include up a layer fails and is named; the checkout itself passes.
#   check_layers_test.sh <source dir>
set -euo pipefail

source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/kx_check_layers_test.XXXXXX")
trap 'rm -rf "$work"' EXIT
check() { cmake -DKX_SOURCE_DIR="$1" -P "$source_dir/cmake/check_layers.cmake"; }

mkdir -p "$work/src/common/rpc" "$work/src/common/coordinator/etcd" "$work/src/gateway"
echo '#include <vector>' > "$work/src/common/runtime.h"
echo '#include "common/runtime.h"' > "$work/src/common/rpc/channel.h"
printf '#include "channel.h"\n#include "generated.pb.h"\n' > "$work/src/common/rpc/channel.cc"
echo '#include "common/rpc/channel.h"' > "$work/src/common/coordinator/client.h"
echo '#include "common/coordinator/client.h"' > "$work/src/common/coordinator/etcd/etcd_client.h"
printf '#include "common/coordinator/etcd/etcd_client.h"\n' > "$work/src/common/coordinator/client_factory.cc"
echo '#include "common/coordinator/etcd/etcd_client.h"' > "$work/src/gateway/kx.cc"
check "$work" > /dev/null

# The runtime asking the transport, and the core naming a back end.
echo '#include "common/rpc/channel.h"' >> "$work/src/common/runtime.h"
echo '  #  include "etcd/etcd_client.h"' >> "$work/src/common/coordinator/client.h"
if check "$work" > "$work/out" 2>&1; then
  echo "upward includes passed the check"; exit 1
fi
grep -q 'src/common/runtime.h (runtime) includes src/common/rpc/channel.h (transport)' "$work/out"
grep -q 'src/common/coordinator/client.h (coordinator core) includes src/common/coordinator/etcd/etcd_client.h (back end)' "$work/out"
[ "$(grep -c ' includes ' "$work/out")" -eq 2 ]

check "$source_dir" > /dev/null
echo "layer check as expected"
