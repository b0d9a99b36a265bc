# ldap_server.sh - sourced by the test scripts that run against a throwaway
# slapd of their own (scripts/ldap-server):
#
#   . tests/support/ldap_server.sh
#   ldap_server_prepare          # exits 77 (skipped) without slapd or ldapsearch
#   ldap_server_start [OPTIONS]  # scripts/ldap-server start's options
#
# $ldap_server_dir is a folder of the run's own, the server's files are in
# $ldap_server_dir/server (its root DN cn=admin,dc=orv, that DN's password
# in $ldap_server_dir/server/password) and $ldap_server_url is its tree URL.
# The server and the folder go when the script ends, however it ends, even
# by kill -9: a watcher stops them once fd 3 closes. So no child may keep
# fd 3: run the commands with 3>&-, or a child that outlives the script
# (wineserver, say) keeps the server too.

ldap_server_script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/ldap-server"

ldap_server_prepare() {
  if [ ! -x /usr/sbin/slapd ] || ! command -v ldapsearch >/dev/null; then
    echo "slapd is not installed (scripts/setup installs it); skipped"
    exit 77
  fi
  ldap_server_dir=$(mktemp -d)
  exec 3> >("$ldap_server_script" watch "$ldap_server_dir/server" --remove "$ldap_server_dir" \
    >/dev/null 2>&1)
  trap ldap_server_cleanup EXIT
}

ldap_server_cleanup() {
  "$ldap_server_script" stop "$ldap_server_dir/server" >/dev/null 2>&1 || true
  rm -rf "$ldap_server_dir"
}

ldap_server_start() {
  ldap_server_url=$("$ldap_server_script" start "$ldap_server_dir/server" "$@" 3>&- | tail -n 1)
}
