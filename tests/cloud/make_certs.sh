#!/bin/sh
# Makes a test CA and two server certificates signed by it: one for the service's names, one for
# another name. Usage: make_certs.sh FOLDER SERVICE_HOST
set -eu
dir=$1
host=$2
cd "$dir"
openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 -subj "/CN=Hopwatch test CA" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign" 2>/dev/null
make_server() {
    name=$1 san=$2
    openssl req -newkey rsa:2048 -nodes -keyout "$name.key" -out "$name.csr" -subj "/CN=$name" 2>/dev/null
    printf 'subjectAltName=%s\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n' "$san" >"$name.ext"
    openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -out "$name.pem" -days 2 \
        -extfile "$name.ext" 2>/dev/null
}
make_server service "DNS:$host,IP:127.0.0.1"
make_server other "DNS:other.invalid"
