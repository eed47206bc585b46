#!/bin/sh
# Reorders a copy of picture.ppm with keldoran and turns the picture before
# and after into PNG files (needs ImageMagick's convert).
# Usage: examples/to_png.sh [path of keldoran]; CONVERT names another convert.
set -eu
here=$(dirname "$0")
keldoran=${1:-$here/../build/keldoran}
copy=$(mktemp)
trap 'rm -f "$copy"' EXIT
cp "$here/picture.ppm" "$copy"
"$keldoran" 288 "$copy" "$here/picture-swaps.txt" 13
"${CONVERT:-convert}" "$here/picture.ppm" -scale 300% "$here/picture-before.png"
"${CONVERT:-convert}" "$copy" -scale 300% "$here/picture-after.png"
echo "wrote $here/picture-before.png and $here/picture-after.png"
