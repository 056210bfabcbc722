#!/usr/bin/env bash
# prepare_test.sh SOURCE_DIR: scripts/prepare on a system without Debian's
# package tools, with cmake and the libraries' pkg-config files missing,
# must name every one of them in one run, and fail.
set -euo pipefail
source=$1
bin=$(mktemp -d)
empty=$(mktemp -d)
trap 'rm -rf "$bin" "$empty"' EXIT
# Everything prepare may call, but dpkg-query and cmake.
for tool in bash env uname c++ pkg-config make python3; do
  path=$(command -v "$tool") && ln -s "$path" "$bin/$tool"
done
status=0
out=$(PATH=$bin PKG_CONFIG_LIBDIR=$empty "$source/scripts/prepare" build) || status=$?
echo "$out"
[ "$status" -eq 1 ] || { echo "prepare_test: exit status $status, not 1"; exit 1; }
wanted=("command cmake (Debian: cmake)" "pkg-config liblo >= 0.31 (Debian: liblo-dev)")
[ "$(uname -s)" = Linux ] && wanted+=("pkg-config libseccomp >= 2.4 (Debian: libseccomp-dev)")
for line in "${wanted[@]}"; do
  grep -qxF "  $line" <<<"$out" || { echo "prepare_test: \"$line\" is not named"; exit 1; }
done
