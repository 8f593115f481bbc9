#!/usr/bin/env bash
# The package test of the build tree $1: packs the tree's programs with its
# CPack configuration (gzip: quick) into a temporary folder and checks the
# result. Skipped (77) without dpkg-deb.
#   run_package_test.sh <build-dir> <version>
set -euo pipefail
command -v dpkg-deb >/dev/null && command -v dpkg-shlibdeps >/dev/null || { echo "dpkg-deb missing: skipped"; exit 77; }
build=$1 version=$2
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
cpack --config "$build/CPackConfig.cmake" -B "$out" -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; exit 1; }
"$(dirname "$0")/check_deb.sh" "$out/corvida_${version}_amd64.deb" "$version"
