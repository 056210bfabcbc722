#!/usr/bin/env bash
# Installs a build into a scratch prefix, packages it as a .deb and unpacks
# that into a scratch root: both must hold exactly the program, its man
# page, its changelog and copyright, and the lintian override, and the
# package must depend on liblo's runtime package. Where lintian is
# installed, it must report no error and no warning.
set -euo pipefail
build=$1
command -v dpkg-deb >/dev/null 2>&1 || { echo "dpkg-deb is missing: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
expected=$'bin/osc-echo
share/doc/osc-echo/changelog.gz
share/doc/osc-echo/copyright
share/lintian/overrides/osc-echo
share/man/man1/osc-echo.1.gz'

files_below() { (cd "$1" && find . -type f | sed 's|^\./||' | sort); }

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ "$(files_below "$scratch/prefix")" = "$expected" ] || { echo "cmake --install put:"; files_below "$scratch/prefix"; exit 1; }
[ -x "$scratch/prefix/bin/osc-echo" ]

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(echo "$scratch"/package/*.deb)
dpkg-deb -x "$deb" "$scratch/root"
[ "$(files_below "$scratch/root/usr")" = "$expected" ] || { echo "the package holds:"; files_below "$scratch/root"; exit 1; }
[ -x "$scratch/root/usr/bin/osc-echo" ]
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ (^|[ ,])liblo7([ ,]|$) ]] || { echo "Depends lacks liblo7: $depends"; exit 1; }

if command -v lintian >/dev/null 2>&1; then
  findings=$(lintian "$deb" 2>/dev/null | grep -E '^[EW]: ' || true)
  [ -z "$findings" ] || { echo "lintian:"; echo "$findings"; exit 1; }
  echo "lintian: no errors or warnings"
else
  echo "lintian is not installed: its check was skipped"
fi
echo "package ok: $(basename "$deb"), Depends: $depends"
