#!/bin/bash
# Makes a throw-away TLS world for tests in DIR (created when missing):
#   ca.pem            the CA the client trusts;    other-ca.pem  a CA it does not know
#   server.pem/.key   a server certificate from ca.pem (CN qx-test-server)
#   stranger.pem/.key a server certificate from other-ca.pem
#   client.pem        client certificate (CN qx-client-one) followed by its plain key
#   client2.pem       another client certificate (CN qx-client-two) with its plain key
#   client-enc.pem    client certificate (CN qx-client-enc) with its key encrypted under
#                     the password in client-enc.password (traditional PEM, AES-256)
#
#   make_tls_certs.sh DIR
set -euo pipefail
dir="$1"
mkdir -p "$dir"
cd "$dir"
[ -f done ] && exit 0

days=30
ca() {  # name
    openssl req -x509 -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.pem" -days $days \
        -subj "/CN=$1 test authority" >/dev/null 2>&1
}
leaf() {  # name cn ca
    openssl req -newkey rsa:2048 -nodes -keyout "$1.key" -out "$1.csr" -subj "/CN=$2" >/dev/null 2>&1
    openssl x509 -req -in "$1.csr" -CA "$3.pem" -CAkey "$3.key" -CAcreateserial -out "$1.crt" -days $days \
        >/dev/null 2>&1
    rm -f "$1.csr"
}

ca ca
ca other-ca
leaf server qx-test-server ca
mv server.crt server.pem
leaf stranger qx-stranger other-ca
mv stranger.crt stranger.pem
leaf client1 qx-client-one ca
cat client1.crt client1.key > client.pem
leaf client2 qx-client-two ca
cat client2.crt client2.key > client2.pem
leaf client3 qx-client-enc ca
printf 's3cret-Pass' > client-enc.password
openssl rsa -in client3.key -aes256 -traditional -passout file:client-enc.password -out client3.enc \
    >/dev/null 2>&1
cat client3.crt client3.enc > client-enc.pem
chmod 600 ./*.key ./*.pem
touch done
