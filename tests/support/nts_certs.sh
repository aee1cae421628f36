#!/usr/bin/env bash
# nts_certs.sh DIR
# Test certificates for the NTS key exchange, made with the openssl command:
#   ca.crt          a test CA (the one a client is told to trust)
#   otherca.crt     a second CA that signed nothing the servers use
#   server.key      the key of every server certificate below
#   localhost.crt   for DNS:localhost, by ca.crt, valid from yesterday for a year
#   otherhost.crt   the same for DNS:otherhost.test (a name nobody asks for)
#   expired.crt     for DNS:localhost, by ca.crt, expired since 2 January 2020
#   untrusted.crt   for DNS:localhost, by otherca.crt
# Names, not addresses: Wine's certificate check takes no IP-address SAN.
# RSA keys and SHA-256 signatures: what every platform's chain check knows.
set -euo pipefail
dir=$1
mkdir -p "$dir"
cd "$dir"

key() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
key ca.key
key otherca.key
key server.key
for ca in ca otherca; do
  openssl req -x509 -new -key $ca.key -sha256 -days 3650 -subj "/CN=horolin test $ca" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -addext "subjectKeyIdentifier=hash" -out $ca.crt
done

# `openssl ca` sets any validity, the past included.
ymd() { date -u -d "$1" +%Y%m%d%H%M%SZ; }
sign() {  # sign CA NAME DNSNAME START END
  local ca=$1 name=$2 dns=$3 start=$4 end=$5
  mkdir -p "db-$name"
  : >"db-$name/index.txt"
  cat >"db-$name/ca.cnf" <<CNF
[ca]
default_ca = test
[test]
database = db-$name/index.txt
new_certs_dir = db-$name
serial = db-$name/serial
default_md = sha256
policy = anything
copy_extensions = none
unique_subject = no
[anything]
commonName = supplied
[leaf]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
subjectAltName = DNS:$dns
CNF
  openssl rand -hex 16 >"db-$name/serial"
  openssl req -new -key server.key -subj "/CN=$dns" -out "db-$name/req.csr"
  openssl ca -batch -notext -config "db-$name/ca.cnf" -cert $ca.crt -keyfile $ca.key \
    -extensions leaf -startdate "$start" -enddate "$end" -in "db-$name/req.csr" \
    -out "$name.crt" 2>"db-$name/ca.log" || { cat "db-$name/ca.log" >&2; exit 1; }
  rm -rf "db-$name"
}
now_start=$(ymd '1 day ago')
now_end=$(ymd '365 days')
sign ca localhost localhost "$now_start" "$now_end"
sign ca otherhost otherhost.test "$now_start" "$now_end"
sign ca expired localhost 20200101000000Z 20200102000000Z
sign otherca untrusted localhost "$now_start" "$now_end"
