#!/usr/bin/env bash
# Runs the gateway demo against a local cluster (fake key-value master and
# index server on loopback).
set -euo pipefail
echo "demo: the native back end and the local cluster are not built yet;" >&2
echo "demo: nothing to run. See README.md for what exists today." >&2
exit 1
