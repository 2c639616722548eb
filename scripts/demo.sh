#!/usr/bin/env bash
# The demo (the README's first command): installs what it needs, builds, and
# shows the library at work, one part after the other:
#   native  a local cluster on loopback (kx_local_cluster: a fake key-value
#           master and a fake index server holding one block volume) and a
#           small gateway program (kx_gateway_demo) that opens the library
#           against it, stores, reads, lists and deletes keys and reads the
#           volume's metadata, QoS limits and sector size.
#   etcd    a real etcd on loopback (free ports, data in the temporary folder)
#           and a small program (kx_etcd_demo) that builds a client with
#           Builder("etcd", ...) and shows the same key-value calls, a
#           transaction, a lease kept alive, a lock, a watch of a prefix and
#           an election of two candidates through it.
# Everything runs in one temporary folder (configuration, log settings, the
# library's logs). Whatever the demo starts is stopped, also when it is
# interrupted, and the folder is removed.
#   scripts/demo.sh
# KX_JOBS limits the build's parallel jobs (default: one per core).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
cd "$top"
build_dir=build

workdir=$(mktemp -d "${TMPDIR:-/tmp}/kx-demo.XXXXXX")
pids=()

# Stops every process the demo started (by its id) and removes the folder.
cleanup() {
  local status=$?
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$workdir"
  exit "$status"
}
trap cleanup EXIT
trap 'echo "demo: interrupted" >&2; exit 130' INT
trap 'exit 143' TERM

# start_background NAME OUTPUT COMMAND...: runs COMMAND in the background with
# its standard output in OUTPUT; cleanup stops it.
start_background() {
  local name=$1 output=$2
  shift 2
  "$@" >"$output" &
  pids+=("$!")
  echo "demo: started $name (pid $!)"
}

# wait_for_line FILE PATTERN PID: waits until FILE has a line matching
# PATTERN (extended regex) and prints it; fails when PID ends first or after
# 60 seconds.
wait_for_line() {
  local file=$1 pattern=$2 pid=$3 line
  for _ in $(seq 600); do
    line=$(grep -E -m1 "$pattern" "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then
      echo "$line"
      return 0
    fi
    kill -0 "$pid" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}

# --- build -----------------------------------------------------------------
bash scripts/install-deps.sh
export CCACHE_BASEDIR="$top" CCACHE_NOHASHDIR=true
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-8G}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache \
  -DKX_SANITIZE="" -DKX_BUILD_DEMO=ON >/dev/null
cmake --build "$build_dir" -j "${KX_JOBS:-$(nproc)}" --target kx_local_cluster kx_gateway_demo kx_etcd_demo

# --- native: the gateway against a local cluster ---------------------------
echo
echo "== native back end: a local cluster on loopback and a small gateway"
mkdir -p "$workdir/native/logs"
start_background kx_local_cluster "$workdir/native/cluster.out" \
  "$build_dir/demo/kx_local_cluster"
cluster_pid=${pids[-1]}
if ! ready=$(wait_for_line "$workdir/native/cluster.out" '^masters ' "$cluster_pid"); then
  echo "demo: the local cluster did not start" >&2
  exit 1
fi
masters=${ready#masters }

# The library's configuration and log settings, in the temporary folder.
cat >"$workdir/native/tesk_log.conf" <<EOF
[Core]
Filter="%Severity% >= info"
FileDir="$workdir/native/logs"
Target="$workdir/native/logs"
EOF
cat >"$workdir/native/tesk.conf" <<EOF
[global]
log_config_file = $workdir/native/tesk_log.conf
[kvmaster]
km_addr_list = $masters
EOF
echo "demo: configuration: km_addr_list = $masters"
"$build_dir/demo/kx_gateway_demo" "$workdir/native/tesk.conf" vol-demo
echo "demo: native back end done"

# --- etcd: the same calls and more through the etcd back end ----------------
echo
echo "== etcd back end: a real etcd on loopback, and Builder(\"etcd\", ...)"
if ! command -v etcd >/dev/null; then
  echo "demo: etcd is not installed (scripts/install-deps.sh installs etcd-server)" >&2
  exit 1
fi
mkdir -p "$workdir/etcd/logs"
# The demo's etcd has a name of its own, and it is ready when the server that
# answers on its port is this one (its member list names it), not any etcd
# that holds the port. A picked port can be taken before etcd listens on it:
# etcd then exits ("address already in use"), or another server answers
# there, and the demo picks new ports and starts it again.
etcd_name="kx-demo-$$-${workdir##*.}"
etcd_state=none
for _ in 1 2 3 4 5; do
  read -r etcd_client_port etcd_peer_port < <("$build_dir/demo/kx_etcd_demo" --free-ports)
  etcd_endpoint="127.0.0.1:$etcd_client_port"
  etcd_peer="http://127.0.0.1:$etcd_peer_port"
  rm -rf "$workdir/etcd/data"
  start_background etcd "$workdir/etcd/etcd.out" \
    env GRPC_GO_LOG_SEVERITY_LEVEL=error etcd --name "$etcd_name" --data-dir "$workdir/etcd/data" \
    --listen-client-urls "http://$etcd_endpoint" --advertise-client-urls "http://$etcd_endpoint" \
    --listen-peer-urls "$etcd_peer" --initial-advertise-peer-urls "$etcd_peer" \
    --initial-cluster "$etcd_name=$etcd_peer" --initial-cluster-state new \
    --logger zap --log-outputs stdout --log-level warn
  etcd_pid=${pids[-1]}
  etcd_state=starting
  for _ in $(seq 600); do
    if ETCDCTL_API=3 etcdctl --endpoints="$etcd_endpoint" --dial-timeout=1s --command-timeout=1s \
         endpoint health >/dev/null 2>&1 &&
       members=$(ETCDCTL_API=3 etcdctl --endpoints="$etcd_endpoint" --dial-timeout=1s \
                   --command-timeout=1s member list 2>/dev/null); then
      # One line per member: "<id>, <status>, <name>, <peer URLs>, <client URLs>, ..."
      if grep -qF ", $etcd_name, " <<<"$members"; then etcd_state=ready; else etcd_state=lost; fi
      break
    fi
    if ! kill -0 "$etcd_pid" 2>/dev/null; then
      if grep -q "address already in use" "$workdir/etcd/etcd.out"; then
        etcd_state=lost
      else
        etcd_state=ended
      fi
      break
    fi
    sleep 0.1
  done
  [ "$etcd_state" = lost ] || break
  # This start lost its port: its etcd exits, or has; reap it and forget it.
  kill -KILL "$etcd_pid" 2>/dev/null || true
  wait "$etcd_pid" 2>/dev/null || true
  unset 'pids[-1]'
  echo "demo: etcd could not have port $etcd_client_port or $etcd_peer_port; trying new ones"
done
if [ "$etcd_state" != ready ]; then
  echo "demo: etcd did not start:" >&2
  cat "$workdir/etcd/etcd.out" >&2
  exit 1
fi
echo "demo: etcd serves $etcd_endpoint, data in $workdir/etcd/data"

cat >"$workdir/etcd/tesk_log.conf" <<EOC
[Core]
Filter="%Severity% >= info"
FileDir="$workdir/etcd/logs"
Target="$workdir/etcd/logs"
EOC
cat >"$workdir/etcd/tesk.conf" <<EOC
[global]
log_config_file = $workdir/etcd/tesk_log.conf
EOC
"$build_dir/demo/kx_etcd_demo" "$etcd_endpoint" "$workdir/etcd/tesk.conf"
echo "demo: etcd back end done"
