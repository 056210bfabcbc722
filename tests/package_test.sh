#!/usr/bin/env bash
# Installs a build into a scratch prefix, packages it as a .deb and unpacks
# that into a scratch root. Both must hold exactly the program, its man
# page, its changelog, copyright, README and security notes, the man page
# naming where those notes are, and the install's uninstall must take them
# all back; the install has the project's changelog,
# the package a Debian changelog and the lintian override for the
# placeholder maintainer, and must depend on liblo's runtime package (and,
# confined, libseccomp's).
# Where lintian is installed, it must run and report no error and no
# warning, and, for a hardened build (the second argument ON), no
# hardening tag; where hardening-check is, the packaged binary of a
# hardened build must pass it.
set -euo pipefail
build=$1
hardened=${2:-OFF}
command -v dpkg-deb >/dev/null 2>&1 || { echo "dpkg-deb is missing: skipped"; exit 77; }
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
common=$'bin/osc-echo
share/doc/osc-echo/README.md
share/doc/osc-echo/copyright
share/doc/osc-echo/docs/security.md
share/man/man1/osc-echo.1.gz'
installed=$(printf '%s\n' "$common" share/doc/osc-echo/CHANGELOG.md | sort)
packaged=$(printf '%s\n' "$common" share/doc/osc-echo/changelog.gz share/lintian/overrides/osc-echo | sort)

files_below() { (cd "$1" && find . -type f | sed 's|^\./||' | sort); }
names_notes_in() {
  zcat "$1/share/man/man1/osc-echo.1.gz" | grep -qF "$2/share/doc/osc-echo/docs/security.md" ||
    { echo "the man page in $1 does not name $2/share/doc/osc-echo/docs/security.md"; exit 1; }
}

cmake --install "$build" --prefix "$scratch/prefix" >/dev/null
[ "$(files_below "$scratch/prefix")" = "$installed" ] || { echo "cmake --install put:"; files_below "$scratch/prefix"; exit 1; }
[ -x "$scratch/prefix/bin/osc-echo" ]
names_notes_in "$scratch/prefix" "$scratch/prefix"
! compgen -G "$build/man-page-*" >/dev/null || { echo "the install left its man page's staging in $build"; exit 1; }
# The uninstall takes back every file, and the documentation's folders.
cmake -P "$build/uninstall.cmake" >/dev/null
[ -z "$(files_below "$scratch/prefix")" ] && [ ! -e "$scratch/prefix/share/doc/osc-echo" ] ||
  { echo "the uninstall left:"; find "$scratch/prefix"; exit 1; }

(cd "$scratch" && cpack -G DEB --config "$build/CPackConfig.cmake" -B "$scratch/package" >/dev/null)
deb=$(echo "$scratch"/package/*.deb)
dpkg-deb -x "$deb" "$scratch/root"
[ "$(files_below "$scratch/root/usr")" = "$packaged" ] || { echo "the package holds:"; files_below "$scratch/root"; exit 1; }
[ -x "$scratch/root/usr/bin/osc-echo" ]
names_notes_in "$scratch/root/usr" /usr
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ (^|[ ,])liblo7([ ,]|$) ]] || { echo "Depends lacks liblo7: $depends"; exit 1; }
# A confined build opens libseccomp at run time, where dpkg-shlibdeps
# cannot see it.
if grep -q '^OSC_ECHO_CONFINEMENT:BOOL=ON$' "$build/CMakeCache.txt"; then
  [[ "$depends" =~ (^|[ ,])libseccomp2([ ,]|$) ]] || { echo "Depends lacks libseccomp2: $depends"; exit 1; }
fi

if command -v lintian >/dev/null 2>&1; then
  # lintian exits 1 when it reports an error; 2 and above, when it failed.
  status=0
  report=$(lintian -I "$deb" 2>&1) || status=$?
  [ "$status" -le 1 ] || { echo "lintian could not run (status $status):"; echo "$report"; exit 1; }
  wrong='^[EW]: '
  [ "$hardened" = ON ] && wrong='^[EW]: |hardening'
  findings=$(echo "$report" | grep -E "$wrong" || true)
  [ -z "$findings" ] || { echo "lintian:"; echo "$findings"; exit 1; }
  echo "lintian: no errors or warnings$([ "$hardened" = ON ] && echo ', no hardening tags')"
else
  echo "lintian is not installed: its check was skipped"
fi
if [ "$hardened" != ON ]; then
  echo "not a hardened build (a debug build): hardening not checked"
elif command -v hardening-check >/dev/null 2>&1; then
  # Debian 12's C start files carry no control-flow-protection property,
  # so no binary linked there can; the build asks for it all the same.
  not_applicable=(--nocfprotection)
  # Branch protection (BTI and pointer authentication) exists on arm64
  # only; Debian 13's hardening-check asks for it everywhere.
  usage=$(hardening-check --help 2>&1 || true)
  if [ "$(uname -m)" != aarch64 ] && [[ "$usage" == *--nobranchprotection* ]]; then
    not_applicable+=(--nobranchprotection)
  fi
  hardening-check "${not_applicable[@]}" "$scratch/root/usr/bin/osc-echo" ||
    { echo "hardening-check failed on the packaged binary"; exit 1; }
else
  echo "hardening-check (Debian package devscripts) is not installed: its check was skipped"
fi
echo "package ok: $(basename "$deb"), Depends: $depends"
