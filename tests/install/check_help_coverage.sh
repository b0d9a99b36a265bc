#!/usr/bin/env bash
# Everything `orvreg --help` lists, command by command, must reach the
# manual page and the bash completion: a command or option the tool gains
# and the pages miss fails here.
#   check_help_coverage.sh manual-page ORVREG PAGE     (PAGE as installed, .1 or .1.gz)
#   check_help_coverage.sh completion  ORVREG SCRIPT
set -euo pipefail

mode=$1 orvreg=$2 target=$3
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The lines of one section ("Options:", "Subcommands:", "Positionals:") of
# a help text: from the heading to the next blank line.
section() { awk -v heading="$1" '$0 == heading {on = 1; next} on && /^$/ {exit} on'; }

# Walks `orvreg PATH --help` depth-first and prints one line per entry:
#   command PATH | option PATH NAME | argument PATH NAME
walk() {
  local path=$1 help entry
  # shellcheck disable=SC2086
  help=$("$orvreg" $path --help)
  echo "command $path"
  while read -r entry; do
    entry=${entry%% *}
    for name in ${entry//,/ }; do echo "option $path|$name"; done
  done < <(section "Options:" <<<"$help" | grep -E '^  +-')
  while read -r entry; do
    echo "argument $path|${entry%% *}"
  done < <(section "Positionals:" <<<"$help" | grep -E '^  +[^ ]')
  while read -r entry; do
    walk "${path:+$path }${entry%% *}"
  done < <(section "Subcommands:" <<<"$help" | grep -E '^  +[^ ]')
}

entries=$(walk "")
[ "$(grep -c '^command' <<<"$entries")" -gt 10 ] || { echo "FAIL: no commands in --help" >&2; exit 1; }

case "$mode" in
  manual-page)
    # groff must have nothing to say about the page (lintian checks the same way).
    warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 \
               man --warnings -E UTF-8 -l -Tutf8 -Z "$target" 2>&1 >/dev/null) || true
    [ -z "$warnings" ] || fail "groff warns: $warnings"
    text=$(LC_ALL=C MANWIDTH=1000 man -l "$target" | col -b)
    for heading in NAME SYNOPSIS DESCRIPTION OPTIONS COMMANDS "EXIT STATUS" ENVIRONMENT FILES; do
      grep -qx "$heading" <<<"$text" || fail "no $heading section"
    done
    grep -q 'ORVREG_TREE' <<<"$(awk '/^ENVIRONMENT$/,/^FILES$/' <<<"$text")" ||
      fail "ORVREG_TREE is not under ENVIRONMENT"
    # The part of the page about one command: its heading up to the next command's.
    part_of() {
      if [ -z "$1" ]; then
        awk '/^OPTIONS$/ {on = 1; next} /^COMMANDS$/ {exit} on' <<<"$text"
      else
        awk -v want="orvreg $1" '
          on && /^   orvreg / {exit}
          !on && (substr($0, 4) == want || index($0, "   " want " ") == 1) {on = 1; next}
          on' <<<"$text"
      fi
    }
    while read -r kind rest; do
      path=${rest%%|*} name=${rest#*|}
      case "$kind" in
        command)
          [ -z "$path" ] && continue
          [ -n "$(part_of "$path")" ] || fail "no section for 'orvreg $path'"
          ;;
        option)
          # Every command takes -h, --help; the page says so once.
          [ -n "$path" ] && case "$name" in -h | --help) continue ;; esac
          grep -qE "(^|[ ,])$name([ ,]|$)" <<<"$(part_of "$path")" ||
            fail "'orvreg $path' option $name is not in its section of the page"
          ;;
        argument)
          grep -qE "(^| )$name( |$)" <<<"$(part_of "$path")" ||
            fail "'orvreg $path' argument $name is not in its section of the page"
          ;;
      esac
    done <<<"$entries"
    ;;
  completion)
    # shellcheck disable=SC1090
    source "$target"
    # COMPREPLY for the words typed, the last one being completed.
    complete_words() {
      COMP_WORDS=(orvreg "$@")
      COMP_CWORD=$#
      COMPREPLY=()
      _orvreg
      printf '%s\n' "${COMPREPLY[@]}"
    }
    while read -r kind rest; do
      path=${rest%%|*} name=${rest#*|}
      # shellcheck disable=SC2086
      case "$kind" in
        command)
          [ -z "$path" ] && continue
          # The last word of the path is offered after the words before it,
          # with a global option and its value in between.
          parent=${path% *}
          [ "$parent" = "$path" ] && parent=
          grep -qx "${path##* }" <<<"$(complete_words --tree /tmp $parent "")" ||
            fail "'orvreg --tree /tmp $parent' does not offer ${path##* }"
          ;;
        option)
          grep -qx -- "$name" <<<"$(complete_words $path -)" ||
            fail "'orvreg $path -' does not offer $name"
          ;;
      esac
    done <<<"$entries"
    # After an option that takes a value comes the value, not a command.
    tmp=$(mktemp -d)
    mkdir "$tmp/treefolder"
    touch "$tmp/treefile"
    pushd "$tmp" >/dev/null
    [ "$(complete_words --tree tree)" = treefolder ] || fail "--tree does not offer folders"
    [ "$(complete_words -o PC1 export tree | sort | tr '\n' ' ')" = "treefile treefolder " ] ||
      fail "export FILE does not offer files"
    popd >/dev/null
    rm -rf "$tmp"
    ;;
  *)
    echo "unknown mode $mode" >&2
    exit 2
    ;;
esac
[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "ok: $(grep -c . <<<"$entries") entries of --help checked against the $mode"
