#!/bin/sh
# Installs the Debian packages the project builds and tests with.
set -eu
packages="g++ cmake ninja-build pkg-config libgrpc++-dev protobuf-compiler-grpc protobuf-compiler libprotobuf-dev
  libgtest-dev libgmock-dev libcurl4-openssl-dev libssl-dev libcrypt-dev nlohmann-json3-dev libre2-dev libssh-dev
  libcli11-dev python3-aiosmtpd openssl ca-certificates liblua5.4-dev libidn2-dev nghttp2-client"
missing=$(for p in $packages; do dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"; done)
[ -z "$missing" ] && exit 0
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
