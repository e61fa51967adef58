#!/bin/sh
# Prints a JWT (HS256) that the server accepts from an `authorization:
# Bearer` header once the store confirms it: signed with SECRET (the
# server's JWT_SECRET), naming ACCOUNT_ID, valid for DAYS days (30).
# Usage: scripts/dev-token.sh SECRET ACCOUNT_ID [DAYS]
set -eu
[ $# -ge 2 ] || { echo "usage: $0 SECRET ACCOUNT_ID [DAYS]" >&2; exit 2; }
secret=$1
account=$2
days=${3:-30}
b64url() { openssl base64 -A | tr '+/' '-_' | tr -d '='; }
header=$(printf '{"alg":"HS256","typ":"JWT"}' | b64url)
claims=$(printf '{"user":"%s","exp":%d}' "$account" "$(($(date +%s) + days * 86400))" | b64url)
signature=$(printf '%s.%s' "$header" "$claims" | openssl dgst -sha256 -hmac "$secret" -binary | b64url)
printf '%s.%s.%s\n' "$header" "$claims" "$signature"
