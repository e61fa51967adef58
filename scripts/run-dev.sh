#!/bin/sh
# Installs what is needed, builds, and starts the backend stand-ins and the server.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh
echo "The server program is not built yet." >&2
