#!/usr/bin/env bash
# A Linux machine and a Windows program on one slapd: the Linux orvreg makes
# the registry and writes a value, the Windows program (ORVDLL95.dll by
# ordinal, under wine) reads it and writes another, and the Linux side reads
# that one. Exit 77 (skipped) without slapd.
# Usage: linux_and_windows.sh LINUX-ORVREG WINDOWS-SHARED-TREE-EXE SOURCE-DIR
set -euo pipefail
orvreg="$1"
program="$2"
source_dir="$3"
if [ -z "$orvreg" ] || [ ! -x "$orvreg" ]; then
  echo "no orvreg of a Linux build was given (ORV_LINUX_ORVREG); skipped"
  exit 77
fi
. "$source_dir/tests/support/ldap_server.sh"
ldap_server_prepare
ldap_server_start
url="$ldap_server_url"
password_file="$ldap_server_dir/server/password"

export ORVDIR_LDAP_BIND_DN="cn=admin,dc=orv"
linux() { ORVDIR_LDAP_PASSWORD_FILE="$password_file" "$orvreg" --tree "$url" "$@" 3>&-; }
windows() {
  ORVDIR_LDAP_PASSWORD_FILE="$(winepath -w "$password_file" 2>/dev/null 3>&-)" \
    wine "$program" "$url" "$@" 3>&-
}
expect() {
  local want="$1" got="$2" what="$3"
  if [ "$got" != "$want" ]; then
    echo "FAIL: $what: got \"$got\", want \"$want\""
    exit 1
  fi
  echo "ok: $what"
}

linux init >/dev/null
linux class create Machine --registry >/dev/null
linux object create PC1 --class Machine >/dev/null
linux -o PC1 set 'Software\Acme' Path --type 208 --string 'written on linux'

got=$(windows PC1 get 'software\acme' path | tr -d '\r')
expect "written on linux" "$got" "Windows reads what Linux wrote"
windows PC1 put 'Software\Acme' Owner 'written on windows'
got=$(linux -o PC1 get 'Software\Acme' Owner)
expect 'type=208 length=18 text="written on windows"' "$got" "Linux reads what Windows wrote"
got=$(windows PC1 get 'Software\Acme' Path | tr -d '\r')
expect "written on linux" "$got" "Windows's write kept what Linux wrote"
linux -o PC1 check >/dev/null
echo "ok: the registry is sound after both"
