#!/usr/bin/env bash
# Installs, through apt-get, the Debian packages that building, running and
# testing zandrel and lockbox need, then the npm packages of the API checks
# (package-lock.json, `npm ci` into ./node_modules). Idempotent: quiet when
# all are present.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake ninja-build pkg-config git ccache
  libboost1.81-dev libmariadb-dev libyaml-cpp-dev libcurl4-openssl-dev
  libssl-dev libcrypt-dev libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev clang-format
  clang-16 libclang-rt-16-dev
  mariadb-server mariadb-client openssl curl ca-certificates
  dpkg-dev fakeroot lintian systemd
  python3-seccomp  # the service unit's system-call filter in tests/package
  jq  # reads the JSON log lines in the agent tests, as a log shipper would
  # promtool, which lints the /metrics output in the agent tests (19 MB
  # download, 94 MB installed with --no-install-recommends; the package's
  # server is not used)
  prometheus
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# The API checks' tools (tests/api) from the npm registry, as locked. Node.js
# 20.19 or later and npm come with the machine (Debian's own nodejs is too
# old). A stamp holding the lock file's hash, written after a complete
# install, makes a later run quiet; a changed lock file installs anew.
node_ok() {
  command -v node >/dev/null && command -v npm >/dev/null &&
    node -e 'const [a, b] = process.versions.node.split(".").map(Number);
             process.exit(a > 20 || (a === 20 && b >= 19) ? 0 : 1)'
}
stamp=node_modules/.bootstrap-lock.sha256
lock_hash="$(sha256sum package-lock.json | cut -d' ' -f1)"
if [ "$(cat "$stamp" 2>/dev/null)" != "$lock_hash" ]; then
  if ! node_ok; then
    echo "bootstrap: Node.js 20.19 or later with npm is needed for the API checks" \
      "(tests/api); they will fail until it is installed" >&2
  else
    echo "bootstrap: installing the API check tools (npm ci)"
    log="$(mktemp)"
    if ! npm ci --no-audit --no-fund --loglevel=error >"$log" 2>&1; then
      cat "$log" >&2
      rm -f "$log"
      echo "bootstrap: npm ci failed" >&2
      exit 1
    fi
    rm -f "$log"
    printf '%s\n' "$lock_hash" >"$stamp"
  fi
fi
