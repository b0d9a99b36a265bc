# scenarios.sh - the fault suite's scenarios, sourced by scripts/fault-suite.
#
# Each is a function scenario_NAME (dashes become underscores) that starts
# its clients, does its fault, undoes it, and lets the clients go on a while;
# the runner then stops the clients, undoes whatever is left, and judges.
# Providers: pa (A) and pb (B). Clients: C1 to C4, each on a machine of its
# own. ORDER is the order in which a client's tree lists the providers.
#
# The table: NAME|WHAT IT DOES. The runner takes them in this order.
scenario_table=(
  "baseline|no fault: two clients share the registry (every count must be 0)"
  "providers-cut|the link between A and B cut for 20 s; C1 lists A B, C2 lists B A"
  "client-cut-from-a|C1 cut from provider A for 20 s; C2 reaches both"
  "providers-flap|the link between A and B cut and restored every 0.5 to 2.5 s for 25 s"
  "contender-fast-clock|C1 holds the registry; C2 wants it with a clock running 10 times too fast"
  "holder-slow-clock|C1 holds the registry with a clock running at a fifth of the speed; C2 wants it"
  "holder-paused|C1 holds the registry and is stopped (SIGSTOP) for 20 s while C2 wants it"
  "provider-b-clock-behind|B's clock 300 s behind for 20 s, then put right; clients list B A"
  "provider-b-clock-ahead|B's clock 300 s ahead for 20 s, then put right; clients list B A"
  "provider-killed|kill -9 of provider A; 10 s later it starts again and catches up"
  "client-killed|kill -9 of C1 while it holds the registry; C2 wants it"
  "provider-paused|provider A stopped (SIGSTOP) for 20 s"
)

phase() { run_waited sleep "$1"; }

# A random wait between $1 and $2 seconds, in tenths.
jitter() { run_waited sleep "$(awk -v a="$1" -v b="$2" -v r="$RANDOM" 'BEGIN { printf "%.1f", a + (b - a) * r / 32767 }')"; }

scenario_baseline() {
  client_start C1 AB
  client_start C2 AB
  phase 25
}

scenario_providers_cut() {
  client_start C1 AB
  client_start C2 BA
  phase 6
  cut_link pa pb
  reaches pa pb && die "the cut between A and B does not hold"
  phase 20
  restore_link pa pb
  note heal
  phase 10
}

scenario_client_cut_from_a() {
  client_start C1 AB
  client_start C2 AB
  phase 6
  cut_link c1 pa
  reaches c1 pa && die "the cut between C1 and A does not hold"
  reaches c1 pb || die "C1 no longer reaches B"
  phase 20
  restore_link c1 pa
  note heal
  phase 10
}

scenario_providers_flap() {
  client_start C1 AB
  client_start C2 AB
  phase 5
  local end=$((SECONDS + 25))
  while [ "$SECONDS" -lt "$end" ]; do
    cut_link pa pb
    jitter 0.5 2.5
    restore_link pa pb
    jitter 0.5 2.5
  done
  note heal
  phase 10
}

scenario_contender_fast_clock() {
  client_start C1 AB --session-ms 0
  phase 3
  client_start C2 AB clock="+0 x10" rate=10 --session-ms 0
  phase 30
}

scenario_holder_slow_clock() {
  client_start C1 AB clock="+0 x0.2" rate=0.2 --session-ms 0
  phase 3
  client_start C2 AB --session-ms 0
  phase 35
}

scenario_holder_paused() {
  client_start C1 AB --session-ms 0
  phase 3
  client_start C2 AB --session-ms 0
  phase 4
  client_pause C1
  phase 20
  client_resume C1
  note heal
  phase 10
}

# B's clock wrong while the clients work, then put right with them still
# working: changes B made with a wrong time meet changes made with the
# right one.
provider_b_clock() {
  provider_restart pb "$1"
  client_start C1 BA
  client_start C2 BA
  phase 20
  provider_restart pb
  note heal
  phase 12
}
scenario_provider_b_clock_behind() { provider_b_clock -300; }
scenario_provider_b_clock_ahead() { provider_b_clock +300; }

scenario_provider_killed() {
  client_start C1 AB
  client_start C2 AB
  phase 6
  provider_kill pa
  phase 10
  provider_start pa
  note heal
  phase 12
}

scenario_client_killed() {
  client_start C1 AB --session-ms 0
  phase 3
  client_start C2 AB --session-ms 0
  phase 4
  client_kill C1
  phase 22
}

scenario_provider_paused() {
  client_start C1 AB
  client_start C2 AB
  phase 6
  provider_pause pa
  phase 20
  provider_resume pa
  note heal
  phase 10
}

# Not in the table: the harness's check of itself, run first by `all` and
# alone by `scripts/fault-suite canary`. The baseline's workload, then, with
# the clients stopped, one acknowledged value deleted and a value no client
# wrote added, through the pair: the verdict must find exactly that.
canary_expect="lost=1 damaged=2 two-holder=0 failed-visible=0 stale-read=0"
scenario_canary() {
  client_start C1 AB
  client_start C2 AB
  phase 10
  clients_stop
  # The two share one registry, so in ten seconds one of them may have held
  # it throughout: the victim is the first acknowledged write of either.
  local victim="" writer tree
  for writer in C1 C2; do
    victim=$(awk '$3 == "write" && $6 == 0 { print $5; exit }' "$run/clients/$writer.events")
    [ -z "$victim" ] || break
  done
  [ -n "$victim" ] || die "canary: neither client had a write acknowledged"
  tree="$(url_of pa) $(url_of pb)"
  orvreg_ctl --tree "$tree" -o "$object" delete-value "FAULTS\\$writer" "$victim" >/dev/null ||
    die "canary: could not delete $victim"
  orvreg_ctl --tree "$tree" -o "$object" set 'FAULTS\C9' C9-000001 --string planted >/dev/null ||
    die "canary: could not plant a value"
  note canary deleted "$victim" and planted C9-000001
}
