#!/bin/sh
# Installs what is needed, builds, and runs the backend stand-ins (ports
# 3001-3004) with the server in front of them (port 3005, or PORT).
# Stop both with Ctrl-C.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
build/zorvan-devstack &
devstack=$!
trap 'kill $devstack 2>/dev/null' EXIT INT TERM
sleep 1
build/zorvan-user-server "$@"
