#!/usr/bin/env bash
# Regenerates the committed icon set from simple shapes: a rounded tile with a wish star.
# Needs ImageMagick and python3; run it after changing the artwork and commit the results.
set -euo pipefail
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

star=$(python3 - <<'PY'
import math
cx, cy, outer, inner = 128, 122, 84, 36
pts = []
for i in range(10):
    r = outer if i % 2 == 0 else inner
    a = -math.pi / 2 + i * math.pi / 5
    pts.append(f"{cx + r * math.cos(a):.1f},{cy + r * math.sin(a):.1f}")
print(" ".join(pts))
PY
)
convert -size 256x256 xc:none \
  -fill '#4f46e5' -draw 'roundrectangle 8,8 247,247 52,52' \
  -fill '#facc15' -draw "polygon $star" \
  -fill '#ffffff' -draw 'circle 196,196 196,184' -draw 'circle 60,200 60,192' \
  -depth 8 -define png:color-type=6 "$tmp/256.png"

for s in 16 24 32 48 64 128; do
  convert "$tmp/256.png" -resize "${s}x${s}" -depth 8 -define png:color-type=6 "$tmp/$s.png"
done
cp "$tmp/32.png" 32x32.png
cp "$tmp/128.png" 128x128.png
cp "$tmp/256.png" 128x128@2x.png
# Six 32-bit images, in the order the executable's icon group lists them.
convert "$tmp/32.png" "$tmp/16.png" "$tmp/24.png" "$tmp/48.png" "$tmp/64.png" "$tmp/256.png" \
  -depth 8 icon.ico

# ImageMagick 6 cannot write ICNS; its container is simple: PNG entries by type code.
python3 - "$tmp" <<'PY'
import struct, sys
tmp = sys.argv[1]
entries = [(b"icp5", "32"), (b"ic07", "128"), (b"ic08", "256")]
body = b""
for code, size in entries:
    data = open(f"{tmp}/{size}.png", "rb").read()
    body += code + struct.pack(">I", len(data) + 8) + data
open("icon.icns", "wb").write(b"icns" + struct.pack(">I", len(body) + 8) + body)
PY
