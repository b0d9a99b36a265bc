#!/usr/bin/env bash
# Runs the conformance program on an ldap:// tree of a throwaway slapd of
# its own, stopped again at the end. Exit 77 (skipped) without slapd.
# Usage: on_ldap.sh CONFORMANCE-PROGRAM SOURCE-DIR
set -euo pipefail
program="$1"
source_dir="$2"
if [ ! -x /usr/sbin/slapd ] || ! command -v ldapsearch >/dev/null; then
  echo "slapd is not installed (scripts/setup installs it); skipped"
  exit 77
fi
dir=$(mktemp -d)
cleanup() { "$source_dir/scripts/ldap-server" stop "$dir/server" >/dev/null 2>&1 || true; rm -rf "$dir"; }
trap cleanup EXIT
url=$("$source_dir/scripts/ldap-server" start "$dir/server" | tail -n 1)
export ORVDIR_LDAP_BIND_DN="cn=admin,dc=orv"
export ORVDIR_LDAP_PASSWORD_FILE="$dir/server/password"
"$program" tree "$url"
