#!/usr/bin/env bash
# Checks the Debian packages cpack made, without installing them on this
# machine: their control fields (dpkg-deb), the tool and the README's example
# run from the packages unpacked into a throwaway root (dpkg -x), and lintian.
#   check_debs.sh DEBS_FOLDER EXAMPLE VERSION
set -euo pipefail

debs=$1 example=$(realpath "$2") version=$3
major=${version%%.*}
here=$(cd "$(dirname "$0")" && pwd)
failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

runtime_dir=liborvdir$major runtime_module=liborvdll95-$major
declare -A section=([$runtime_dir]=libs [$runtime_module]=libs [liborvreg-dev]=libdevel
                    [orvreg]=utils)
# Our own packages each must depend on, at this very version.
declare -A requires=([$runtime_dir]="" [$runtime_module]="$runtime_dir"
                     [liborvreg-dev]="$runtime_dir $runtime_module" [orvreg]="")

# The .deb of a package, or nothing.
deb_of() {
  local found=("$debs/$1_${version}-"*.deb)
  if [ -e "${found[0]}" ]; then echo "${found[0]}"; fi
}

root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT

for package in "${!section[@]}"; do
  deb=$(deb_of "$package")
  [ -n "$deb" ] || { fail "no package $package of version $version in $debs"; missing=1; continue; }
  depends=$(dpkg-deb -f "$deb" Depends)
  [ "$(dpkg-deb -f "$deb" Section)" = "${section[$package]}" ] || fail "$package section"
  contents=$(dpkg-deb -c "$deb")
  grep -q " ./usr/share/doc/$package/copyright$" <<<"$contents" ||
    fail "$package has no copyright file"
  for own in ${requires[$package]}; do
    grep -qE "(^|, )$own \(= $version-[0-9]+\)" <<<"$depends" ||
      fail "$package does not depend on $own = $version: $depends"
  done
  # The package names in Depends, one a line (versions and alternatives split off).
  depends_names=$(sed 's/ ([^)]*)//g; s/, /\n/g; s/ | /\n/g' <<<"$depends")
  dpkg -x "$deb" "$root"
  # What the package's programs and libraries load must be declared: each
  # library they need comes from a package named in Depends, or from ours.
  while read -r file; do
    [[ "$(file -b "$root/$file")" == ELF* ]] || continue
    for needed in $(readelf -d "$root/$file" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p'); do
      case "$needed" in liborvdir.so.*|liborvdll95.so.*) continue ;; esac
      owner=$(dpkg -S "*/$needed" 2>/dev/null | sed -n "1s/:.*//p") ||
        { fail "no installed package holds $needed"; continue; }
      grep -qxF "$owner" <<<"$depends_names" ||
        fail "$package: $file needs $needed from $owner, which Depends does not name: $depends"
    done
  done < <(awk '$1 ~ /^-/ {sub(/^\.\//, "", $6); print $6}' <<<"$contents")
done

# The checks below read the packages together.
[ -z "${missing:-}" ] || exit 1

# pkg-config reads every module a .pc requires (private ones too) before it
# answers --cflags, so the development package must bring each one's .pc.
dev_depends=$(dpkg-deb -f "$(deb_of liborvreg-dev)" Depends | sed 's/ ([^)]*)//g; s/, /\n/g')
for pc in "$root"/usr/lib/*/pkgconfig/*.pc; do
  for module in $(sed -n 's/^Requires\(\.private\)\?: *//p' "$pc" | tr ',' ' ' |
                  sed 's/[<>=!]\+ *[^ ]*//g'); do
    case "$module" in orvdir|orvdll95) continue ;; esac
    owner=$(dpkg -S "*/pkgconfig/$module.pc" 2>/dev/null | sed -n "1s/:.*//p") || true
    [ -n "$owner" ] || { fail "no installed package holds $module.pc, which $(basename "$pc") requires"; continue; }
    grep -qxF "$owner" <<<"$dev_depends" ||
      fail "$(basename "$pc") requires $module, but liborvreg-dev does not depend on $owner"
  done
done

# The shared libraries: shlibs for packages built against them, the ldconfig trigger.
for package in "$runtime_dir" "$runtime_module"; do
  deb=$(deb_of "$package") || continue
  lib=${package%-"$major"}
  lib=${lib%"$major"}
  control=$(mktemp -d)
  dpkg-deb -e "$deb" "$control"
  grep -qx "$lib $major $package (>= $version-[0-9]*)" "$control/shlibs" ||
    fail "$package shlibs: $(cat "$control/shlibs" 2>/dev/null)"
  grep -qx "activate-noawait ldconfig" "$control/triggers" || fail "$package ldconfig trigger"
  rm -rf "$control"
done

# The tool as unpacked: its version, and a short session.
tool=$root/usr/bin/orvreg
if [ -x "$tool" ]; then
  [ "$("$tool" --version)" = "orvreg $version" ] || fail "orvreg --version: $("$tool" --version)"
  tree=$root/tree
  "$tool" --tree "$tree" init >/dev/null &&
    "$tool" --tree "$tree" class create Machine --registry &&
    "$tool" --tree "$tree" object create PC1 --class Machine &&
    "$tool" --tree "$tree" -o PC1 set 'Software\Acme' Path --string /usr/lib/acme &&
    [ "$("$tool" --tree "$tree" -o PC1 get 'software\acme' path --string)" = /usr/lib/acme ] ||
    fail "the unpacked orvreg did not keep a value"
  "$here/check_help_coverage.sh" manual-page "$tool" "$root/usr/share/man/man1/orvreg.1.gz" ||
    fail "the packaged manual page"
else
  fail "no usr/bin/orvreg in the packages"
fi

# The README's example against the unpacked development package: pkg-config
# alone (the .pc files say prefix=/usr; the sysroot points that at the root),
# then find_package.
libdir=$(dirname "$(find "$root/usr/lib" -name liborvdll95.so -print -quit)")
work=$root/example
mkdir -p "$work"
# The system's .pc files stay behind the root's, for the modules ours require.
pc_dirs=$libdir/pkgconfig:$(pkg-config --variable pc_path pkg-config)
# shellcheck disable=SC2046
if cc "$example" $(PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_LIBDIR=$pc_dirs PKG_CONFIG_PATH= \
                   pkg-config --cflags --libs orvdll95) -o "$work/example"; then
  output=$(LD_LIBRARY_PATH=$libdir "$work/example" "$work/tree") || true
  grep -q '^read back: hello, registry' <<<"$output" ||
    fail "the example built from the packages did not read its value back"
else
  fail "the example does not build with the packaged pkg-config files"
fi
"$here/check_install.sh" find-package "$root/usr" "$example" "$work/cmake" cc >/dev/null ||
  fail "the example does not build with the packaged CMake files"

# lintian's errors fail the packages; its warnings are shown.
lintian --fail-on error --no-cfg "$debs"/*.deb 2>&1 | grep -v 'root privileges' ||
  [ "${PIPESTATUS[0]}" = 0 ] || fail "lintian reports errors"

[ "$failures" = 0 ] || { echo "$failures failures" >&2; exit 1; }
echo "ok: the Debian packages of $version"
