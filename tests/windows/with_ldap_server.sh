#!/usr/bin/env bash
# Runs a Windows program under wine against a throwaway slapd of its own:
# the server's tree URL (ldap://127.0.0.1:PORT/dc=orv) is the program's last
# argument, ORVDIR_LDAP_BIND_DN names the root DN and
# ORVDIR_LDAP_PASSWORD_FILE its password file as a Windows path. The server
# and its folder go when the script ends, however it ends.
#
# With --tls the server also offers StartTLS and ldaps://, with a
# certificate for 127.0.0.1 from a CA made for the run: ORV_TEST_LDAPS_URL is
# its ldaps:// tree URL and ORV_TEST_LDAP_CA_FILE the CA's PEM file (Windows
# path). ORVDIR_LDAP_CA_FILE is left alone: the program chooses.
#
# Exit 77 (skipped) without slapd, ldapsearch or wine, or with --tls
# without openssl. wine runs in the caller's WINEPREFIX (scripts/test-windows
# makes one in its build folder); $WINE names another wine.
# Usage: with_ldap_server.sh [--tls] PROGRAM [ARGS...]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
. "$here/../support/ldap_server.sh"
wine="${WINE:-wine}"

tls=false
if [ "${1:-}" = --tls ]; then
  tls=true
  shift
fi
if [ $# -lt 1 ]; then
  echo "usage: with_ldap_server.sh [--tls] PROGRAM [ARGS...]" >&2
  exit 2
fi
skip() { echo "$*; skipped"; exit 77; }
if ! command -v "$wine" >/dev/null || ! command -v winepath >/dev/null; then
  skip "wine is not installed"
fi
if $tls && ! command -v openssl >/dev/null; then skip "openssl is not installed"; fi
ldap_server_prepare
dir="$ldap_server_dir"

tls_args=()
if $tls; then
  (
    cd "$dir"
    umask 077
    openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 \
      -subj "/CN=orvreg test CA" -addext "basicConstraints=critical,CA:TRUE" \
      -addext "keyUsage=critical,keyCertSign,cRLSign" 2>/dev/null
    openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr \
      -subj "/CN=127.0.0.1" 2>/dev/null
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >server.ext
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
      -extfile server.ext -out server.pem 2>/dev/null
  ) 3>&-
  ldaps_port=$("$ldap_server_script" free-port 3>&-)
  tls_args=(--tls-cert "$dir/server.pem" --tls-key "$dir/server.key" --ldaps-port "$ldaps_port")
fi

ldap_server_start "${tls_args[@]}"
url="$ldap_server_url"
export ORVDIR_LDAP_BIND_DN="cn=admin,dc=orv"
ORVDIR_LDAP_PASSWORD_FILE=$(winepath -w "$dir/server/password" 2>/dev/null 3>&-)
export ORVDIR_LDAP_PASSWORD_FILE
if $tls; then
  export ORV_TEST_LDAPS_URL="ldaps://127.0.0.1:$ldaps_port/dc=orv"
  ORV_TEST_LDAP_CA_FILE=$(winepath -w "$dir/ca.pem" 2>/dev/null 3>&-)
  export ORV_TEST_LDAP_CA_FILE
fi
status=0
"$wine" "$@" "$url" 3>&- || status=$?
exit "$status"
