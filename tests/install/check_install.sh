#!/usr/bin/env bash
# The installed tree as a user meets it.
#   check_install.sh prefix      BUILD PREFIX VERSION   install BUILD into PREFIX and check what is there
#   check_install.sh find-package PREFIX EXAMPLE WORK CC build the example with find_package and run it
#   check_install.sh pkg-config  PREFIX EXAMPLE WORK CC   build it with pkg-config alone and run it
set -euo pipefail

fail() { echo "FAIL: $*" >&2; exit 1; }

# The example prints what it read back; every build of it must do so.
run_example() {
  local program=$1 tree=$2 output
  rm -rf "$tree"
  output=$("$program" "$tree") || fail "$program exited with $?"
  echo "$output"
  grep -q '^read back: hello, registry' <<<"$output" || fail "$program did not read the value back"
}

# The libraries a program loads must come from the prefix, not the build tree.
# (ldd's output is read whole: grep -q closing the pipe early would fail it.)
loads_from_prefix() {
  local program=$1 prefix=$2 lib loads
  loads=$(ldd "$program")
  for lib in liborvdll95.so liborvdir.so; do
    grep -q "$lib\.[0-9]* => $prefix/" <<<"$loads" ||
      fail "$program does not load $lib from $prefix: $loads"
  done
}

mode=$1
shift
case "$mode" in
  prefix)
    build=$1 prefix=$2 version=$3
    major=${version%%.*}
    rm -rf "$prefix"
    cmake --install "$build" --prefix "$prefix" >/dev/null
    libdir=$(dirname "$(find "$prefix" -name liborvdll95.so -print -quit)")
    [ -n "$libdir" ] && [ "$libdir" != . ] || fail "no liborvdll95.so under $prefix"
    for lib in orvdir orvdll95; do
      # libX.so -> libX.so.MAJOR -> libX.so.VERSION, and the soname is libX.so.MAJOR.
      [ "$(readlink "$libdir/lib$lib.so")" = "lib$lib.so.$major" ] || fail "lib$lib.so link"
      [ "$(readlink "$libdir/lib$lib.so.$major")" = "lib$lib.so.$version" ] ||
        fail "lib$lib.so.$major link"
      [ -f "$libdir/lib$lib.so.$version" ] || fail "lib$lib.so.$version missing"
      soname=$(readelf -d "$libdir/lib$lib.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
      [ "$soname" = "lib$lib.so.$major" ] || fail "lib$lib soname is '$soname'"
      [ -f "$libdir/lib$lib.a" ] || fail "lib$lib.a missing"
      [ -f "$libdir/pkgconfig/$lib.pc" ] || fail "$lib.pc missing"
      grep -qx "prefix=$prefix" "$libdir/pkgconfig/$lib.pc" || fail "$lib.pc has another prefix"
      grep -qx "Version: $version" "$libdir/pkgconfig/$lib.pc" || fail "$lib.pc version"
    done
    for header in tkorv.h orvdir.h tkorv_version.h; do
      [ -f "$prefix/include/$header" ] || fail "include/$header missing"
    done
    grep -q "#define TKORV_VERSION \"$version\"" "$prefix/include/tkorv_version.h" ||
      fail "TKORV_VERSION is not $version"
    grep -q "PACKAGE_VERSION \"$version\"" "$libdir/cmake/orvreg/orvregConfigVersion.cmake" ||
      fail "the CMake package is not version $version"
    [ "$("$prefix/bin/orvreg" --version)" = "orvreg $version" ] || fail "orvreg --version"
    [ -f "$prefix/share/man/man1/orvreg.1.gz" ] || fail "no manual page"
    [ -f "$prefix/share/bash-completion/completions/orvreg" ] || fail "no bash completion"
    # The copyright and changelog go into the Debian packages only.
    [ ! -e "$prefix/share/doc" ] || fail "a plain install wrote share/doc"
    ;;
  find-package)
    prefix=$1 example=$2 work=$3 cc=$4
    rm -rf "$work"
    cmake -S "$(dirname "$0")/consumer" -B "$work" -DCMAKE_C_COMPILER="$cc" \
          -DCMAKE_PREFIX_PATH="$prefix" -DEXAMPLE_SOURCE="$example" >/dev/null
    cmake --build "$work" >/dev/null
    loads_from_prefix "$work/example_shared" "$prefix"
    run_example "$work/example_shared" "$work/tree-shared"
    [ -x "$work/example_static" ] || fail "no orvreg::orvdll95_static to link"
    ! grep -q liborv <<<"$(ldd "$work/example_static")" || fail "example_static loads our libraries"
    run_example "$work/example_static" "$work/tree-static"
    ;;
  pkg-config)
    prefix=$1 example=$2 work=$3 cc=$4
    rm -rf "$work"
    mkdir -p "$work"
    libdir=$(dirname "$(find "$prefix" -name liborvdll95.so -print -quit)")
    # The prefix's .pc files first; the system's after them, for the modules ours require.
    export PKG_CONFIG_LIBDIR=$libdir/pkgconfig:$(pkg-config --variable pc_path pkg-config)
    export PKG_CONFIG_PATH=
    # The README's command, word for word but for the output name.
    # shellcheck disable=SC2046
    "$cc" "$example" $(pkg-config --cflags --libs orvdll95) -o "$work/example"
    LD_LIBRARY_PATH=$libdir loads_from_prefix "$work/example" "$prefix"
    LD_LIBRARY_PATH=$libdir run_example "$work/example" "$work/tree"
    [ "$(pkg-config --modversion orvdll95)" = "$(pkg-config --modversion orvdir)" ] ||
      fail "the two .pc files differ in version"
    ;;
  *)
    fail "unknown mode $mode"
    ;;
esac
echo "ok: $mode"
