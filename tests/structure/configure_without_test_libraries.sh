#!/usr/bin/env bash
# The client alone (scripts/build --client: no tests, no benchmarks) is
# configured on a machine that lacks the libraries only the tests use: here
# pkg-config is shown every installed library but libsrtp2.
# Usage: configure_without_test_libraries.sh <source root> <scratch folder>
set -euo pipefail
source_root=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/pkgconfig"
IFS=: read -r -a search <<<"$(pkg-config --variable pc_path pkg-config)"
for folder in "${search[@]}" ${PKG_CONFIG_PATH:+${PKG_CONFIG_PATH//:/ }}; do
  [ -d "$folder" ] || continue
  for pc in "$folder"/*.pc; do
    [ -e "$pc" ] || continue
    name=$(basename "$pc")
    [ "$name" = libsrtp2.pc ] && continue
    [ -e "$scratch/pkgconfig/$name" ] || ln -s "$pc" "$scratch/pkgconfig/$name"
  done
done
if pkg-config --exists libsrtp2 2>/dev/null && PKG_CONFIG_LIBDIR="$scratch/pkgconfig" PKG_CONFIG_PATH= pkg-config --exists libsrtp2; then
  echo "libsrtp2 is still visible to pkg-config" >&2
  exit 1
fi
status=0
PKG_CONFIG_LIBDIR="$scratch/pkgconfig" PKG_CONFIG_PATH= \
  cmake -S "$source_root" -B "$scratch/build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBM_BUILD_TESTS=OFF -DBM_BUILD_BENCH=OFF >"$scratch/configure.log" 2>&1 || status=$?
if [ $status -ne 0 ]; then
  cat "$scratch/configure.log" >&2
  echo "the client's build needs a library that only the tests use" >&2
fi
rm -rf "$scratch"
exit $status
