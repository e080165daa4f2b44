#!/bin/sh
# Makes two test authorities in folder $1, each with a server certificate for the
# address 127.0.0.1: ca.pem with server.pem/server.key, other-ca.pem with
# other.pem/other.key. Keys are fresh per run and never leave the folder.
set -e
cd "$1"
make_ca() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$1" -keyout "$1.key" -out "$1.pem" 2>/dev/null
}
make_server() {
  openssl req -newkey rsa:2048 -nodes -subj "/CN=127.0.0.1" -keyout "$2.key" -out "$2.csr" 2>/dev/null
  printf 'subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' > "$2.ext"
  openssl x509 -req -in "$2.csr" -CA "$1.pem" -CAkey "$1.key" -CAcreateserial -days 2 -extfile "$2.ext" \
    -out "$2.pem" 2>/dev/null
}
make_ca ca
make_ca other-ca
make_server ca server
make_server other-ca other
