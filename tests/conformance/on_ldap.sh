#!/usr/bin/env bash
# Runs the conformance program on an ldap:// tree of a throwaway slapd of
# its own, which goes when the script ends. Exit 77 (skipped) without slapd.
# Usage: on_ldap.sh CONFORMANCE-PROGRAM SOURCE-DIR
set -euo pipefail
program="$1"
source_dir="$2"
. "$source_dir/tests/support/ldap_server.sh"
ldap_server_prepare
ldap_server_start
export ORVDIR_LDAP_BIND_DN="cn=admin,dc=orv"
export ORVDIR_LDAP_PASSWORD_FILE="$ldap_server_dir/server/password"
"$program" tree "$ldap_server_url" 3>&-
