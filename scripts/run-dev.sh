#!/bin/sh
# Installs what is needed, builds, and runs the backend stand-ins (ports
# 3001-3004) and an SMTP stand-in (port 3025, STARTTLS with a certificate made
# at each start) with the server in front of them (port 3005, or PORT).
# Prints the development credentials it runs with; keeps its files (the mail
# the stand-in received among them) in build/dev/. Stop all with Ctrl-C.
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build.sh

run=build/dev
rm -rf "$run"
mkdir -p "$run/mail"

# Development values, unless set: the administrator's password and the key
# of JWTs (and of the confirmation links of e-mail).
ADMIN_PASSWORD=${ADMIN_PASSWORD:-dev-admin-password}
JWT_SECRET=${JWT_SECRET:-dev-jwt-secret}
admin_id=c0qv8t3nr2ep6k94ms1h
token=$(scripts/dev-token.sh "$JWT_SECRET" "$admin_id")
echo "$token" >"$run/admin.jwt"
DEVSTACK_ACCESS_TOKENS="$token${DEVSTACK_ACCESS_TOKENS:+,$DEVSTACK_ACCESS_TOKENS}"

# The SMTP stand-in's certificate, trusted by the server beside the system's
# roots.
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout "$run/smtp.key" -out "$run/smtp.pem" 2>/dev/null
cat /etc/ssl/certs/ca-certificates.crt "$run/smtp.pem" >"$run/roots.pem" 2>/dev/null || cp "$run/smtp.pem" "$run/roots.pem"
SMTP_URL=smtp://localhost:3025
SSL_CERT_FILE=$PWD/$run/roots.pem
export ADMIN_PASSWORD JWT_SECRET DEVSTACK_ACCESS_TOKENS SMTP_URL SSL_CERT_FILE

pids=""
trap 'kill $pids 2>/dev/null' EXIT INT TERM
/usr/bin/python3 devstack/smtp_server.py --port 3025 --out "$run/mail" --cert "$run/smtp.pem" --key "$run/smtp.key" \
  >"$run/smtp.out" &
pids="$pids $!"
build/zorvan-devstack >"$run/devstack.out" &
pids="$pids $!"

# Each prints once it listens (the stand-ins their four addresses).
tries=0
until [ -s "$run/smtp.out" ] && grep -q '^agent stand-in' "$run/devstack.out"; do
  for pid in $pids; do
    kill -0 "$pid" 2>/dev/null || { echo "run-dev: a stand-in did not start (see above)" >&2; exit 1; }
  done
  tries=$((tries + 1))
  [ "$tries" -le 300 ] || { echo "run-dev: the stand-ins did not start within a minute" >&2; exit 1; }
  sleep 0.2
done
cat "$run/devstack.out"
cat <<EOF
SMTP stand-in on $SMTP_URL; the mail it receives is saved in $run/mail/ (1.txt, 2.txt, ...)
Development credentials of this run:
  administrator: user admin, password $ADMIN_PASSWORD
    authorization: Basic $(printf 'admin:%s' "$ADMIN_PASSWORD" | base64 -w0)
  JWT of the administrator account ($admin_id), also in $run/admin.jwt:
    authorization: Bearer $token
EOF
# In the background too, so that a signal to this script stops all three.
build/zorvan-user-server "$@" &
pids="$pids $!"
wait $!
