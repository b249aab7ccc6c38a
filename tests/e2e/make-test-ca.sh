#!/usr/bin/env bash
# make-test-ca.sh DIR IP... — a throwaway CA (DIR/ca.pem) and a server certificate for the given
# IP addresses signed by it (DIR/server.pem, DIR/server.key), for the administration service
# stand-in.
set -euo pipefail
D=$1 IP=$2
shift
SAN=$(printf 'IP:%s,' "$@")
SAN=${SAN%,}
mkdir -p "$D"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 \
  -subj "/CN=Quillmere test CA" -keyout "$D/ca.key" -out "$D/ca.pem" \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null
openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=$IP" \
  -keyout "$D/server.key" -out "$D/server.csr" 2>/dev/null
printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$SAN" >"$D/ext.cnf"
openssl x509 -req -in "$D/server.csr" -CA "$D/ca.pem" -CAkey "$D/ca.key" -CAcreateserial -days 2 \
  -extfile "$D/ext.cnf" -out "$D/server.pem" 2>/dev/null
rm -f "$D/server.csr" "$D/ext.cnf" "$D/ca.srl"
