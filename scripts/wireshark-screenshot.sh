#!/usr/bin/env bash
# Makes the picture in docs/wireshark.md: a capture of `t7 demo` with line damage, opened in
# Wireshark with the project's dissector on a virtual display (Xvfb), a damaged frame selected.
# Needs Debian's wireshark, xvfb, x11-apps (xwd) and imagemagick (xdotool, if present, expands the
# frame's tree); `make test` does not.
#   scripts/wireshark-screenshot.sh [OUTPUT.png]   (default docs/images/wireshark-demo.png)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-docs/images/wireshark-demo.png}
t7=${T7_PROGRAM:-build/bin/t7}
width=1400
height=1150
# Where the dissector's line (the second of the frame's details) is drawn in that window.
t7_row_x=100
t7_row_y=637
settle_seconds=8  # Wireshark draws its window, reads the file and selects the frame
for tool in "$t7" Xvfb wireshark xwd convert; do
  command -v "$tool" >/dev/null || { echo "wireshark-screenshot: $tool is missing" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

"$t7" demo --blocks 40 --ber 2e-4 --capture "$work/demo.pcapng" >/dev/null
# The first damaged frame, as the decoder finds it.
bad=$("$t7" decode "$work/demo.pcapng" | awk '/BAD/ && !n { n = $1 } END { print n }')
[ -n "$bad" ] || { echo "wireshark-screenshot: the demo's capture has no damaged frame" >&2; exit 1; }

# A display of our own: Xvfb picks a free number and writes it to the descriptor.
exec 3<> <(:)
Xvfb -displayfd 3 -screen 0 "${width}x${height}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 10 display <&3 || { echo "wireshark-screenshot: Xvfb did not start" >&2; exit 1; }
exec 3<&-

# A home of its own: no one's preferences or recent files change the picture; the window fills
# the display (there is no window manager to do it).
mkdir -p "$work/home/wireshark"
cat >"$work/home/wireshark/recent_common" <<RECENT
gui.geometry_main_x: 0
gui.geometry_main_y: 0
gui.geometry_main_width: $width
gui.geometry_main_height: $height
RECENT
HOME="$work/home" XDG_CONFIG_HOME="$work/home" DISPLAY=":$display" \
  wireshark -X lua_script:tools/wireshark/t7.lua -r "$work/demo.pcapng" -g "$bad" \
  >"$work/wireshark.log" 2>&1 &
pids+=($!)
sleep "$settle_seconds"
# The dissector's tree opened (a click on its line, then Shift+Right), so its fields show.
if command -v xdotool >/dev/null; then
  DISPLAY=":$display" timeout 5 xdotool mousemove "$t7_row_x" "$t7_row_y" click 1 \
    key shift+Right >/dev/null 2>&1 || true
  sleep 1
fi
xwd -root -display ":$display" -silent | convert xwd:- "$out"
echo "wireshark-screenshot: $out (frame $bad selected)"
