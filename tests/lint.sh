#!/usr/bin/env bash
# lint.sh format|tidy|man|faults|figures SOURCE_DIR BUILD_DIR: fails on
# any formatting difference, any clang-tidy warning in the program's own
# code, any groff warning on the man page, fault tables in the docs (and
# reproducers in fuzz/known) that differ from docs/liblo-faults.tsv, or a
# figure, a printed line or a release that the tree states otherwise than
# the code (docs/figures.py).
set -euo pipefail
what=$1 source=$2 build=$3
cd "$source"
need() { command -v "$1" >/dev/null 2>&1 || { echo "$1 is not installed: skipped"; exit 77; }; }
case $what in
  format) need clang-format ;;
  tidy)   need clang-tidy ;;
  man)    need groff ;;
  faults|figures) need python3 ;;
esac
case $what in
  format) clang-format --dry-run --Werror src/*.cpp src/*.h tests/*.cpp fuzz/*.cpp fuzz/*.h ;;
  tidy)   clang-tidy --quiet -p "$build" src/*.cpp ;;
  faults) python3 docs/fault_table.py --check ;;
  figures) python3 docs/figures.py "$build" ;;
  man)    out=$(groff -ww -z -man "$build/osc-echo.1" 2>&1); [ -z "$out" ] || { echo "$out"; exit 1; } ;;
esac
