#!/usr/bin/env bash
# Builds the Debian package of zandrel and lockbox with CPack. The binaries
# are built in Release with Debian's hardening flags (ZANDREL_HARDENING) in
# build-package/ (or in the tree given, which is configured from scratch only
# when it has no cache yet); the package lands in <tree>/package/ and its path
# is the last line printed.
# Usage: bash scripts/package.sh [tree]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh
tree=${1:-build-package}
if [ ! -f "$tree/CMakeCache.txt" ]; then
  cmake --preset package -B "$tree" >/dev/null
else
  # The changelog, the manual pages and the packaged settings are made at configure.
  cmake -DCMAKE_BUILD_TYPE=Release -DZANDREL_HARDENING=ON "$tree" >/dev/null
fi
nice -n 19 cmake --build "$tree" --target zandrel lockbox
rm -f "$tree"/package/zandrel_*.deb
(cd "$tree" && cpack -G DEB >/dev/null)
debs=("$tree"/package/zandrel_*.deb)
[ -f "${debs[0]}" ] || { echo "package.sh: no package made" >&2; exit 1; }
echo "${debs[0]}"
