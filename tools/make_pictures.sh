#!/usr/bin/env bash
# Draws the program's own pictures (logo and list images) with ImageMagick into
# device_window/pictures/. The generated files are committed; run this again only
# to change them.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
out="$root/device_window/pictures"
mkdir -p "$out"
font="DejaVu-Sans-Bold"
dark="rgb(0,74,0)"
bar="rgb(25,103,21)"
mark="rgb(89,183,85)"
light="rgb(193,223,193)"

# Logo, 122 x 109: a green "R" in a rounded square on the dark green of the windows.
convert -size 122x109 "xc:$dark" \
    -fill "$bar" -stroke "$mark" -strokewidth 3 -draw "roundrectangle 14,8 107,100 16,16" \
    -stroke none -fill "$mark" -font "$font" -pointsize 78 -gravity center -annotate +0-4 "R" \
    -fill "$light" -pointsize 11 -gravity south -annotate +0+12 "R A L V O" \
    -quality 92 "$out/logo.jpg"

# List images, 16 x 16 on white: normal (filled green dot), inverted (dark ring with a
# light centre), hidden (grey dashed ring).
convert -size 16x16 xc:white -fill "$mark" -stroke "$dark" -strokewidth 1 -draw "circle 7.5,7.5 7.5,2" \
    -quality 95 "$out/flag_normal.jpg"
convert -size 16x16 xc:white -fill white -stroke "$dark" -strokewidth 2 -draw "circle 7.5,7.5 7.5,2.5" \
    -fill "$dark" -stroke none -draw "circle 7.5,7.5 7.5,5.5" -quality 95 "$out/flag_inverted.jpg"
convert -size 16x16 xc:white -fill none -stroke "rgb(160,160,160)" -strokewidth 1 \
    -draw "stroke-dasharray 2 2 circle 7.5,7.5 7.5,2" -draw "line 3,12 12,3" -quality 95 "$out/flag_hidden.jpg"
