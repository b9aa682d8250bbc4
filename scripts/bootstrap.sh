#!/usr/bin/env bash
# Installs the Debian packages that building and running the client need, and with options what
# testing and the screenshot need as well. Safe to run again: packages already present are left
# as they are, and nothing is done when all are there.
#
#   scripts/bootstrap.sh                 build and run (scripts/run.sh)
#   scripts/bootstrap.sh --gateway       and curl, for the gateway's quick start (run.sh gateway)
#   scripts/bootstrap.sh --test          and the test command (scripts/test.sh)
#   scripts/bootstrap.sh --package       and the Debian package (scripts/package.sh)
#   scripts/bootstrap.sh --bench         and the X server the flood benchmark runs under
#   scripts/bootstrap.sh --postgres      and the PostgreSQL server of the fleet's benchmark
#   scripts/bootstrap.sh --screenshot    and the screenshot (scripts/screenshot.sh)
set -euo pipefail

packages=(
  build-essential cmake ninja-build
  qt6-base-dev qt6-base-dev-tools  # Qt Widgets, Network and Test; moc, uic, rcc
  qt6-qpa-plugins                  # the window on X11 or Wayland, offscreen for the tests
  qt6-translations-l10n            # Qt's own texts (context menus, buttons) in the user's language
  fonts-dejavu-core fonts-noto-cjk # the window's Latin and Chinese texts
  at-spi2-core                     # the accessibility bus, so screen readers can name the controls
  iproute2 util-linux              # ss for run.sh; ip and unshare for the tests' namespace
  pkg-config libmicrohttpd-dev     # the gateway's HTTP server
  libqt6sql6-sqlite libsqlite3-dev # the gateway's store (its commit hook: SQLite's header)
  libqt6sql6-psql libpq-dev        # a fleet's store on PostgreSQL (the connection's state: libpq)
  libsystemd-dev                   # the gateway's sd_notify: readiness, status, the watchdog
)

for option in "$@"; do
  case "$option" in
    --test) # the fuzz targets (libFuzzer) and the Debian package's test, run by test.sh
      packages+=(clang libclang-rt-14-dev dpkg-dev lintian desktop-file-utils)
      packages+=(systemd)          # systemd-analyze verify and security on the gateway's unit
      packages+=(postgresql)       # the server the fleet tests run on (scripts/postgres.sh)
      packages+=(nftables)         # the fleet's partitions: links cut, the history checked
      packages+=(chromium chromium-driver python3-selenium) # the gateway's page in a browser
      packages+=(python3 openssl) # the webhooks' signatures checked apart, a TLS receiver's certificate
      packages+=(python3-jsonschema python3-yaml) # the API's answers against docs/openapi.json
      packages+=(prometheus prometheus-alertmanager) # promtool on /metrics, a real Alertmanager
      packages+=(curl jq) ;;       # the shell blocks of README.md and docs/, run by a test
    --postgres) packages+=(postgresql) ;; # that server alone, for the fleet's benchmark
    --gateway) packages+=(curl) ;; # scripts/run.sh gateway: the line it prints sends with curl
    --package) packages+=(dpkg-dev lintian desktop-file-utils) ;; # scripts/package.sh
    --bench) packages+=(xvfb xauth) ;; # the flood benchmark's X server
    --perf) packages+=(linux-perf) ;;  # the gateway benchmark's counts of system calls a part
    --screenshot) # the window's picture on Xvfb, the gateway page's in headless Chromium
      packages+=(xvfb xauth imagemagick xdotool x11-utils chromium chromium-driver python3-selenium) ;;
    *)
      echo "bootstrap.sh: unknown option $option (--gateway, --test, --package, --bench, --perf, --postgres, --screenshot)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi

export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
