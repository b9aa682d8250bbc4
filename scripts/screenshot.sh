#!/usr/bin/env bash
# Takes a picture of the program's window on a private X server (Xvfb, no window manager, so
# the picture is the client area alone) and writes it as PNG.
#
#   scripts/screenshot.sh [--display :N] [output.png] [scale]
#   scripts/screenshot.sh --gateway-page [output.png]
#
# --display :N takes the picture on that X server (one that runs already) instead of an Xvfb of
# its own.
# Default output docs/screenshot.png; `scale` (e.g. 2) is passed as QT_SCALE_FACTOR. The program
# is only shown: nothing is pressed, so it opens no connection.
#
# With --gateway-page, the gateway's page instead (default docs/gateway-page.png): the gateway
# and the module emulator on loopback with a few messages in different states and two SMS in the
# inbox, shown in headless Chromium (scripts/page_screenshot.py).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/bootstrap.sh --screenshot

use_display=
if [ "${1:-}" = "--display" ]; then
  [ -n "${2:-}" ] || { echo "usage: scripts/screenshot.sh [--display :N] [output.png] [scale]" >&2; exit 2; }
  use_display=$2
  shift 2
fi

if [ "${1:-}" = "--gateway-page" ]; then
  output=${2:-docs/gateway-page.png}
  for program in build/default/src/gateway/vk37-smsd \
    build/default/tools/module-emulator/vk37-module-emulator; do
    [ -x "$program" ] || { echo "build the programs first: $program" >&2; exit 1; }
  done
  # Debian's python3, which has Selenium (another python3 on PATH may not); no __pycache__
  # left in the sources.
  PYTHONDONTWRITEBYTECODE=1 exec /usr/bin/python3 scripts/page_screenshot.py "$output" build/default
fi

output=${1:-docs/screenshot.png}
scale=${2:-1}
program=build/default/src/vk37-embed
[ -x "$program" ] || { echo "build the program first: $program" >&2; exit 1; }

xvfb_pid=
app_pid=
cleanup() {
  if [ -n "$app_pid" ]; then
    kill "$app_pid" 2>/dev/null || true
    wait "$app_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

if [ -n "$use_display" ]; then
  display=$use_display
else
  # A display number nobody uses.
  display=
  for n in $(seq 90 130); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      display=":$n"
      break
    fi
  done
  [ -n "$display" ] || { echo "no free X display" >&2; exit 1; }
  Xvfb "$display" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
fi

export DISPLAY=$display
for _ in $(seq 100); do
  xdpyinfo >/dev/null 2>&1 && break
  sleep 0.1
done
xdpyinfo >/dev/null 2>&1 || { echo "no X server answers on $display" >&2; exit 1; }

# The pointer away from the window, so nothing shows as hovered.
xdotool mousemove 1270 1010
QT_SCALE_FACTOR=$scale "$program" >/dev/null 2>&1 &
app_pid=$!

window=$(timeout 20 xdotool search --sync --onlyvisible --name 'VK37' | head -n 1)
[ -n "$window" ] || { echo "the window did not appear" >&2; exit 1; }
sleep 1 # let the first paint finish

mkdir -p "$(dirname "$output")"
import -window "$window" "png:$output"
echo "$output: $(xwininfo -id "$window" | awk '/Width|Height/ {printf "%s %s ", $1, $2}')"
