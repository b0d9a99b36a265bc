#!/usr/bin/env bash
# The Windows install as a user of the DLLs meets it: cmake --install into a
# prefix, the README's example cross-built against it with pkg-config alone
# and with find_package and run under wine beside the installed DLLs, and
# the ZIP cpack makes of the same install.
#   check_windows_install.sh BUILD PREFIX EXAMPLE WORK CC TOOLCHAIN WINE VERSION
set -euo pipefail

build=$1 prefix=$2 example=$3 work=$4 cc=$5 toolchain=$6 wine=$7 version=$8
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The example runs with the installed DLLs copied beside it, as a user ships them.
run_example() {
  local program=$1 output
  cp "$prefix"/bin/*.dll "$(dirname "$program")/"
  rm -rf "$work/tree"
  output=$("$wine" "$program" "$work/tree" | tr -d '\r') || { fail "$program exited with $?"; return; }
  echo "$output"
  grep -q '^read back: hello, registry' <<<"$output" || fail "$program did not read its value back"
}

rm -rf "$prefix" "$work"
mkdir -p "$work"
cmake --install "$build" --prefix "$prefix" >/dev/null
expected=(bin/ORVDIR.dll bin/ORVDLL95.dll bin/ORVWATCH.dll
          lib/libORVDIR.dll.a lib/libORVDLL95.dll.a lib/libORVWATCH.dll.a
          include/orvdir.h include/tkorv.h include/tkorv_version.h include/orvwatch.h
          lib/pkgconfig/orvdir.pc lib/pkgconfig/orvdll95.pc
          lib/cmake/orvreg/orvregConfig.cmake lib/cmake/orvreg/orvregConfigVersion.cmake)
for file in "${expected[@]}"; do
  [ -f "$prefix/$file" ] || fail "the install has no $file"
done
grep -q "#define TKORV_VERSION \"$version\"" "$prefix/include/tkorv_version.h" ||
  fail "TKORV_VERSION is not $version"

mkdir -p "$work/pkg-config"
# shellcheck disable=SC2046
if "$cc" "$example" $(PKG_CONFIG_LIBDIR=$prefix/lib/pkgconfig PKG_CONFIG_PATH= \
                      pkg-config --cflags --libs orvdll95) -o "$work/pkg-config/example.exe"; then
  run_example "$work/pkg-config/example.exe"
else
  fail "the example does not build with the installed pkg-config files"
fi

# find_package outside the cross toolchain's root: orvreg_DIR names the package.
if cmake -S "$(dirname "$0")/consumer" -B "$work/cmake" -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
         -Dorvreg_DIR="$prefix/lib/cmake/orvreg" -DEXAMPLE_SOURCE="$example" >/dev/null &&
   cmake --build "$work/cmake" >/dev/null; then
  run_example "$work/cmake/example_shared.exe"
else
  fail "the example does not build with the installed CMake package"
fi

# cpack -G ZIP: the same files under one top folder.
rm -f "$build"/orvreg-*-win32.zip
(cd "$build" && cpack -G ZIP >/dev/null)
zip=$build/orvreg-$version-win32.zip
if [ -f "$zip" ]; then
  listing=$(cd "$work" && cmake -E tar tf "$zip")
  for file in "${expected[@]}"; do
    grep -qx "orvreg-$version-win32/$file" <<<"$listing" || fail "the ZIP has no $file"
  done
else
  fail "cpack -G ZIP made no $zip"
fi

[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "ok: the Windows install of $version"
