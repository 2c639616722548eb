#!/usr/bin/env bash
# cmake/check_layers.cmake over small trees: includes down or sideways pass,
# an include up a layer fails and is named, and so does one that reaches
# inside the transport; the checkout itself passes.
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

# Inside the transport: its sources and the server half may use its
# internals; a public transport header, another layer's header or source and
# the library outside the server half may not, and the transport's files may
# not include each other in a cycle.
rpc="$work/rpc_tree/src/common/rpc"
mkdir -p "$rpc/server" "$work/rpc_tree/src/common/coordinator/tesk_client"
echo '#include <vector>' > "$rpc/runtime.h"
: > "$rpc/endpoint.h"
echo '#include "common/rpc/endpoint.h"' > "$rpc/channel.h"
printf '#include "channel.h"\n#include "common/rpc/runtime.h"\n' > "$rpc/channel.cc"
printf '#include "common/rpc/channel.h"\n#include "common/rpc/runtime.h"\n' > "$rpc/server/server.h"
echo '#include "server.h"' > "$rpc/server/server.cc"
echo '#include "common/rpc/channel.h"' > "$work/rpc_tree/src/common/coordinator/tesk_client/tesk_kv.cc"
check "$work/rpc_tree" > /dev/null

echo '#include "common/rpc/runtime.h"' >> "$rpc/channel.h"
echo '#include "common/rpc/runtime.h"' > "$work/rpc_tree/src/common/coordinator/tesk_client/tesk_kv.h"
echo '#include "common/rpc/runtime.h"' >> "$work/rpc_tree/src/common/coordinator/tesk_client/tesk_kv.cc"
echo '#include "common/rpc/server/server.h"' >> "$rpc/channel.cc"
echo '#include "common/rpc/channel.h"' >> "$rpc/runtime.h"
if check "$work/rpc_tree" > "$work/out" 2>&1; then
  echo "includes inside the transport passed the check"; exit 1
fi
grep -q 'src/common/rpc/channel.h (a public transport header) includes src/common/rpc/runtime.h (internal)' "$work/out"
grep -q 'src/common/coordinator/tesk_client/tesk_kv.h (a header of the back end) includes src/common/rpc/runtime.h (internal)' "$work/out"
grep -q 'src/common/coordinator/tesk_client/tesk_kv.cc (a source of the back end) includes src/common/rpc/runtime.h (internal)' "$work/out"
grep -q 'src/common/rpc/channel.cc includes src/common/rpc/server/server.h (the server half)' "$work/out"
grep -q 'an include cycle among src/{common/rpc/channel, common/rpc/runtime' "$work/out"
[ "$(grep -c ' includes ' "$work/out")" -eq 4 ]

check "$source_dir" > /dev/null
echo "layer check as expected"
