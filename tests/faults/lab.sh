# lab.sh - the machines of the fault suite, sourced by scripts/fault-suite.
#
# Every machine is a network namespace of its own, named after this run
# (orvf<PID>-NAME), with one veth link to a router namespace (orvf<PID>-sw):
#
#   pa  198.18.1.2   provider A (slapd)        c1  198.18.11.2   client C1
#   pb  198.18.2.2   provider B (slapd)        c2  198.18.12.2   client C2 ...
#   ctl 198.18.9.2   the harness's own reads (orvreg check, inventories)
#
# (198.18.0.0/15 is set aside for test networks; it lives only inside these
# namespaces.) The router forwards everything but the address pairs in the
# set `cut` of its nftables table inet orvfault, which it drops: a cut link
# loses packets silently, as a broken network does, and nothing on either
# end is told.
#
# A client is a machine of its own to the registry module too: it runs in a
# mount namespace of its own in which /etc/machine-id and
# /proc/sys/kernel/random/boot_id are bind-mounted over by files made for
# it. A process whose clock is faked runs with libfaketime preloaded.
#
# Every server, stamper and client is started as spawn does it: a session
# of its own (so a signal to its group reaches it alone), SIGKILL when the
# script dies however it dies (setpriv --pdeathsig), and its pid kept for
# the cleanup.

lab_net=198.18
faketime_lib=/usr/lib/x86_64-linux-gnu/faketime/libfaketime.so.1
lab_prefix="orvf$$"
lab_nodes=(pa pb ctl c1 c2 c3 c4)
declare -A lab_index=([pa]=1 [pb]=2 [ctl]=9 [c1]=11 [c2]=12 [c3]=13 [c4]=14)
declare -a lab_spawned=()
declare -A lab_cut_now=()
lab_netns_made=()
spawned=""

say() { printf '%s %s\n' "$(date +%T)" "$*" >&2; }
die() { say "fault-suite: $*"; exit 2; }

ns_of() { echo "$lab_prefix-$1"; }
addr_of() { echo "$lab_net.${lab_index[$1]}.2"; }
url_of() { echo "ldap://$(addr_of "$1"):389/dc=orv"; }
in_ns() { local node="$1"; shift; ip netns exec "$(ns_of "$node")" "$@"; }

# spawn LOG COMMAND...: starts COMMAND in the background, its output in LOG;
# its pid in $spawned. spawn_from INPUT LOG COMMAND...: reading INPUT.
spawn() { local log="$1"; shift; spawn_from /dev/null "$log" "$@"; }
spawn_from() {
  local input="$1" log="$2"
  shift 2
  setsid setpriv --pdeathsig KILL "$@" <"$input" >>"$log" 2>&1 9>&- &
  spawned=$!
  lab_spawned+=("$spawned")
}

# run_waited COMMAND...: COMMAND in the foreground, but waited for with
# `wait`, which a signal to the script cuts short (a plain foreground
# command holds the trap back until it ends); it dies with the script.
run_waited() {
  setpriv --pdeathsig KILL "$@" &
  lab_waited=$!
  wait "$lab_waited"
}

# ---- the network

lab_net_up() {
  local sw node i
  sw=$(ns_of sw)
  ip netns add "$sw"
  lab_netns_made+=("$sw")
  ip -n "$sw" link set lo up
  ip netns exec "$sw" sh -c 'echo 1 > /proc/sys/net/ipv4/ip_forward'
  for node in "${lab_nodes[@]}"; do
    i=${lab_index[$node]}
    ip netns add "$(ns_of "$node")"
    lab_netns_made+=("$(ns_of "$node")")
    ip -n "$(ns_of "$node")" link set lo up
    ip -n "$sw" link add "s$i" type veth peer name "n$i" netns "$(ns_of "$node")"
    ip -n "$sw" addr add "$lab_net.$i.1/24" dev "s$i"
    ip -n "$sw" link set "s$i" up
    ip -n "$(ns_of "$node")" addr add "$lab_net.$i.2/24" dev "n$i"
    ip -n "$(ns_of "$node")" link set "n$i" up
    ip -n "$(ns_of "$node")" route add default via "$lab_net.$i.1"
  done
  ip netns exec "$sw" nft -f - <<'NFT'
table inet orvfault {
  set cut {
    type ipv4_addr . ipv4_addr
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    ip saddr . ip daddr @cut drop
  }
}
NFT
}

# Whether a TCP connection from node X reaches port 389 of node Y.
reaches() {
  in_ns "$1" timeout 2 bash -c "exec 3<>/dev/tcp/$(addr_of "$2")/389" 2>/dev/null
}

nft_cut() { ip netns exec "$(ns_of sw)" nft "$1" element inet orvfault cut "{ $2 . $3, $3 . $2 }"; }

# cut_link X Y / restore_link X Y: drop, or forward again, all traffic
# between nodes X and Y.
cut_link() {
  local key="$1-$2"
  [ -z "${lab_cut_now[$key]:-}" ] || return 0
  nft_cut add "$(addr_of "$1")" "$(addr_of "$2")"
  lab_cut_now[$key]=1
  note fault cut "$1" "$2"
}
restore_link() {
  local key="$1-$2"
  [ -n "${lab_cut_now[$key]:-}" ] || return 0
  nft_cut delete "$(addr_of "$1")" "$(addr_of "$2")"
  unset "lab_cut_now[$key]"
  note uncut "$1" "$2"
}

# ---- the harness's own log of what it did, stamped like the clients' events

note() { [ -z "${note_open:-}" ] || echo "$*" >&9; }

notes_open() {
  mkfifo "$run/harness.fifo"
  spawn_from "$run/harness.fifo" "$run/stamp.log" "$tool" stamp "$run/harness.events"
  notes_pid=$spawned
  exec 9>"$run/harness.fifo"
  note_open=1
}

notes_close() {
  [ -n "${note_open:-}" ] || return 0
  exec 9>&-
  note_open=""
  wait "$notes_pid" 2>/dev/null || true
}

# ---- the providers

ldapi_url() {
  local path="$1/ldapi" out="" c i
  for ((i = 0; i < ${#path}; i++)); do
    c="${path:i:1}"
    case "$c" in
      [A-Za-z0-9._~-]) out+="$c" ;;
      *) out+=$(printf '%%%02X' "'$c") ;;
    esac
  done
  echo "ldapi://$out"
}

# "SID CSN" lines of a provider's contextCSN, read on its socket.
csns() {
  timeout 5 ldapsearch -Q -Y EXTERNAL -H "$(ldapi_url "$work/$1")" -b dc=orv -s base -LLL contextCSN \
    2>/dev/null | sed -n 's/^contextCSN: //p' | awk -F'#' '{ print $3, $0 }' | sort
}

# Whether provider P has every change provider Q has.
covers() {
  local ours theirs sid csn mine
  theirs=$(csns "$2")
  ours=$(csns "$1")
  [ -n "$theirs" ] || return 1
  while read -r sid csn; do
    mine=$(awk -v s="$sid" '$1 == s { print $2 }' <<<"$ours")
    [ -n "$mine" ] && ! [[ "$mine" < "$csn" ]] || return 1
  done <<<"$theirs"
}

other_of() { [ "$1" = pa ] && echo pb || echo pa; }
provider_name() { [ "$1" = pa ] && echo A || echo B; }

declare -A provider_pid=() provider_clock=()

# slapd in the foreground in the provider's namespace, with FAKETIME when given.
provider_spawn() {
  local p="$1" listen="$2" clock="${3:-}" dir="$work/$1"
  local fake=()
  [ -z "$clock" ] || fake=(env "LD_PRELOAD=$faketime_lib" "FAKETIME=$clock")
  rm -f "$dir/slapd.pid"
  spawn "$dir/slapd.log" ip netns exec "$(ns_of "$p")" "${fake[@]}" "$slapd" -d 0 \
    -F "$dir/slapd.d" -h "$listen"
}

provider_answers() {
  in_ns ctl timeout 5 ldapsearch -x -H "ldap://$(addr_of "$1"):389" -b "" -s base -LLL 1.1 >/dev/null 2>&1
}

# provider_start P [FAKETIME]: as scripts/ldap-server starts a provider of a
# pair: when its peer answers, it first runs on its socket alone until it has
# everything the peer has, and only then listens on its address.
provider_start() {
  local p="$1" clock="${2:-}" q dir="$work/$1" i
  q=$(other_of "$p")
  if [ -n "${provider_pid[$q]:-}" ] && provider_answers "$q"; then
    provider_spawn "$p" "$(ldapi_url "$dir")" "$clock"
    for i in $(seq 1 300); do
      covers "$p" "$q" && break
      kill -0 "$spawned" 2>/dev/null || die "slapd of $p died while it caught up (see $dir/slapd.log)"
      sleep 0.1
    done
    [ "$i" -lt 300 ] || say "provider $p did not catch up with $q in 30 s"
    kill -TERM "$spawned"
    wait "$spawned" 2>/dev/null || true
  fi
  provider_spawn "$p" "ldap://$(addr_of "$p"):389/ $(ldapi_url "$dir")" "$clock"
  provider_pid[$p]=$spawned
  provider_clock[$p]=$clock
  for i in $(seq 1 200); do
    provider_answers "$p" && break
    kill -0 "$spawned" 2>/dev/null || die "slapd of $p did not start (see $dir/slapd.log)"
    sleep 0.05
  done
  provider_answers "$p" || die "slapd of $p does not answer"
  if [ -n "$clock" ]; then
    grep -q libfaketime "/proc/$spawned/maps" || die "slapd of $p runs without libfaketime"
  fi
}

# A provider stopped in good order (it may be paused: it is woken first).
provider_stop() {
  local pid="${provider_pid[$1]:-}" i
  [ -n "$pid" ] || return 0
  kill -CONT "$pid" 2>/dev/null || true
  kill -TERM "$pid" 2>/dev/null || true
  for i in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  provider_pid[$1]=""
}

provider_kill() {
  local pid="${provider_pid[$1]}"
  note fault kill-provider "$(provider_name "$1")"
  kill -KILL "$pid"
  wait "$pid" 2>/dev/null || true
  provider_pid[$1]=""
}

provider_pause() { note fault pause-provider "$(provider_name "$1")"; kill -STOP "${provider_pid[$1]}"; }
provider_resume() { kill -CONT "${provider_pid[$1]}"; note resume-provider "$(provider_name "$1")"; }

# provider_restart P [FAKETIME]: stopped in good order, started with that clock.
provider_restart() {
  provider_stop "$1"
  provider_start "$1" "${2:-}"
  note restart-provider "$(provider_name "$1")" "clock=${2:-true}"
}

converged() {
  local a b
  a=$(csns pa)
  b=$(csns pb)
  [ -n "$a" ] && [ "$a" = "$b" ]
}

# Waits up to $1 seconds for both providers to hold the same changes.
wait_converged() {
  local i
  for ((i = 0; i < $1 * 10; i++)); do
    converged && return 0
    sleep 0.1
  done
  return 1
}

# orvreg, or anything else, on the harness's own machine.
orvreg_ctl() { ctl_run "$orvreg" "$@"; }
ctl_run() { run_waited ip netns exec "$(ns_of ctl)" "$@"; }

# The pair every scenario starts from: made once per run with
# scripts/ldap-server (config, password, replication), then both run here
# in the foreground on their own addresses; the class and one registry
# object per scenario are made through the pair, and the two folders are
# kept as they are then.
providers_template() {
  local p
  say "making the providers' template"
  in_ns pa "$ldap_server" start "$work/pa" --port 389 --server-id 1 --peer "$(url_of pb)" >/dev/null
  in_ns pa "$ldap_server" stop "$work/pa"
  in_ns pb "$ldap_server" start "$work/pb" --port 389 --server-id 2 --peer "$(url_of pa)" \
    --password-file "$work/pa/password" >/dev/null
  in_ns pb "$ldap_server" stop "$work/pb"
  (umask 077 && cp "$work/pa/password" "$work/secret/admin.password")
  export ORVDIR_LDAP_BIND_DN=cn=admin,dc=orv ORVDIR_LDAP_PASSWORD_FILE="$work/secret/admin.password"

  provider_start pa
  provider_start pb
  wait_converged 30 || die "the second provider never got the base entries"
  local tree
  tree="$(url_of pa) $(url_of pb)"
  orvreg_ctl --tree "$tree" class create Machine --registry >/dev/null
  for p in canary "${scenario_names[@]}"; do
    orvreg_ctl --tree "$tree" object create "$p" --class Machine >/dev/null
  done
  wait_converged 30 || die "the providers did not converge after the objects were made"
  provider_stop pa
  provider_stop pb
  mkdir -p "$work/template"
  cp -a "$work/pa" "$work/pb" "$work/template/"
}

# Both providers as the template left them, running.
providers_fresh() {
  local p
  for p in pa pb; do
    provider_stop "$p"
    rm -rf "${work:?}/$p"
    cp -a "$work/template/$p" "$work/$p"
    : >"$work/$p/slapd.log"
  done
  provider_start pa
  provider_start pb
  wait_converged 30 || die "fresh providers do not agree"
}

# ---- the clients

declare -A client_pid=() client_stamper=()

random_hex() { od -An -N"$1" -tx1 /dev/urandom | tr -d ' \n'; }

# client_start NAME ORDER [clock=FAKETIME rate=R offset=S] [orvfault client options]
# ORDER is AB or BA: the order in which its tree lists the providers.
client_start() {
  local name="$1" order="$2" node tree clock="" rate=1 offset=0
  shift 2
  while [ $# -gt 0 ]; do
    case "$1" in
      clock=*) clock="${1#clock=}" ;;
      rate=*) rate="${1#rate=}" ;;
      offset=*) offset="${1#offset=}" ;;
      *) break ;;
    esac
    shift
  done
  node=$(tr 'A-Z' 'a-z' <<<"$name")
  [ -n "${lab_index[$node]:-}" ] || die "no machine for client $name"
  case "$order" in
    AB) tree="$(url_of pa) $(url_of pb)" ;;
    BA) tree="$(url_of pb) $(url_of pa)" ;;
    *) die "client order $order" ;;
  esac
  # Its identity: a machine-id and a boot_id of its own.
  random_hex 16 >"$run/ids/$name.machine-id"
  local b
  b=$(random_hex 16)
  echo "${b:0:8}-${b:8:4}-${b:12:4}-${b:16:4}-${b:20:12}" >"$run/ids/$name.boot_id"
  local fake=()
  if [ -n "$clock" ]; then
    fake=(env "LD_PRELOAD=$faketime_lib" "FAKETIME=$clock")
    echo "clock $name $rate $offset" >>"$run/expect"
  fi
  mkfifo "$run/clients/$name.fifo"
  # The stamper reads the client's standard output: its events get the
  # stamper's clocks, never the client's.
  spawn_from "$run/clients/$name.fifo" "$run/clients/$name.stamp.log" \
    "$tool" stamp "$run/clients/$name.events"
  client_stamper[$name]=$spawned
  setsid setpriv --pdeathsig KILL ip netns exec "$(ns_of "$node")" \
    unshare -m --propagation private -- sh -c \
    'mount --bind "$1" /etc/machine-id && mount --bind "$2" /proc/sys/kernel/random/boot_id &&
     shift 2 && exec "$@"' client-machine "$run/ids/$name.machine-id" "$run/ids/$name.boot_id" \
    "${fake[@]}" "$tool" client --tree "$tree" --object "$object" --name "$name" "$@" \
    >"$run/clients/$name.fifo" 2>>"$run/clients/$name.log" 9>&- </dev/null &
  client_pid[$name]=$!
  lab_spawned+=("$!")
  note start-client "$name" "$order" "clock=${clock:-true}"
}

client_pause() { note fault pause "$1"; kill -STOP "${client_pid[$1]}"; }
client_resume() { kill -CONT "${client_pid[$1]}"; note resume "$1"; }
client_kill() {
  note fault kill "$1"
  kill -KILL "${client_pid[$1]}"
  wait "${client_pid[$1]}" 2>/dev/null || true
}

# Tells every client to stop, waits for them (a call stuck on a lost
# connection runs into the client library's timeouts), then for the stampers.
clients_stop() {
  local name pid i
  for name in "${!client_pid[@]}"; do
    pid=${client_pid[$name]}
    kill -CONT "$pid" 2>/dev/null || true
    kill -TERM "$pid" 2>/dev/null || true
  done
  for name in "${!client_pid[@]}"; do
    pid=${client_pid[$name]}
    for i in $(seq 1 450); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    if kill -0 "$pid" 2>/dev/null; then
      say "client $name did not stop in 45 s; killed"
      kill -KILL "$pid" 2>/dev/null || true
    fi
    wait "$pid" 2>/dev/null || true
    wait "${client_stamper[$name]}" 2>/dev/null || true
  done
  client_pid=()
  client_stamper=()
}

# ---- the end of a scenario

# Undoes whatever fault is left: cuts, pauses, a dead or faked provider.
heal_all() {
  local key p
  for key in "${!lab_cut_now[@]}"; do restore_link "${key%-*}" "${key#*-}"; done
  for p in pa pb; do
    if [ -n "${provider_pid[$p]:-}" ]; then kill -CONT "${provider_pid[$p]}" 2>/dev/null || true; fi
  done
  for p in pa pb; do
    if [ -n "${provider_pid[$p]:-}" ] && ! kill -0 "${provider_pid[$p]}" 2>/dev/null; then
      # Not a fault of the scenario's: the server died by itself.
      echo "provider $(provider_name "$p") died by itself (see its slapd.log); started again" \
        >>"$run/harness-notes"
      say "provider $p died by itself"
      wait "${provider_pid[$p]}" 2>/dev/null || true
      provider_pid[$p]=""
    fi
  done
  for p in pa pb; do
    if [ -z "${provider_pid[$p]:-}" ]; then
      provider_start "$p"
    elif [ -n "${provider_clock[$p]:-}" ]; then
      provider_restart "$p"
    fi
  done
}

# One provider's registry read through a tree of its URL alone: orvreg
# check (again after the inventory when it found the registry held), and
# every value record.
verify_provider() {
  local p="$1" name out check=0 read=0
  name=$(provider_name "$p")
  out="$run/providers/$name"
  orvreg_ctl --tree "$(url_of "$p")" -o "$object" check >"$out.check" 2>&1 || check=$?
  ctl_run "$tool" inventory --tree "$(url_of "$p")" --object "$object" --wait-s 40 \
    >"$out.inventory" 2>"$out.inventory.log" || read=$?
  if [ "$check" = 3 ]; then
    check=0
    orvreg_ctl --tree "$(url_of "$p")" -o "$object" check >>"$out.check" 2>&1 || check=$?
  fi
  {
    echo "read $read $(tr '\n' ' ' <"$out.inventory.log")"
    echo "check $check"
  } >"$out.status"
}

lab_cleanup() {
  set +e
  local pid ns
  exec 9>&- 2>/dev/null
  [ -z "${lab_waited:-}" ] || kill -KILL "$lab_waited" 2>/dev/null
  for pid in "${lab_spawned[@]}"; do
    kill -0 "$pid" 2>/dev/null || continue
    kill -CONT -- "-$pid" 2>/dev/null
    kill -KILL -- "-$pid" 2>/dev/null
  done
  # Servers scripts/ldap-server left running if the template was cut short.
  for p in pa pb; do
    [ -f "$work/$p/slapd.pid" ] || continue
    pid=$(cat "$work/$p/slapd.pid")
    if [ -n "$pid" ] && grep -q slapd "/proc/$pid/comm" 2>/dev/null; then kill -KILL "$pid"; fi
  done
  for pid in "${lab_spawned[@]}" ${lab_waited:-}; do wait "$pid" 2>/dev/null; done
  if [ ${#lab_netns_made[@]} -gt 0 ]; then
    ip netns exec "$(ns_of sw)" nft delete table inet orvfault 2>/dev/null
    for ns in "${lab_netns_made[@]}"; do ip netns delete "$ns" 2>/dev/null; done
  fi
}

# Namespaces and folders of earlier runs of this script that died without
# cleaning up (kill -9): their servers and clients are killed (setpriv's
# parent-death signal has done so already, unless it was a server of
# scripts/ldap-server's own), the namespaces and folders deleted.
lab_sweep() {
  local ns owner pid dir
  for dir in /tmp/orvfault.*; do
    [ -f "$dir/owner" ] || continue
    kill -0 "$(cat "$dir/owner")" 2>/dev/null || rm -rf "$dir"
  done
  for ns in $(ip netns list | awk '{ print $1 }' | grep -E '^orvf[0-9]+-' || true); do
    owner=${ns#orvf}
    owner=${owner%%-*}
    kill -0 "$owner" 2>/dev/null && continue
    for pid in $(ip netns pids "$ns" 2>/dev/null); do
      case "$(cat "/proc/$pid/comm" 2>/dev/null)" in
        slapd | orvfault) kill -KILL "$pid" 2>/dev/null || true ;;
      esac
    done
    ip netns delete "$ns" 2>/dev/null || true
  done
}
