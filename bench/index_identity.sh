#!/usr/bin/env bash
# Whether two builds of tsindexer write the same files. A generated set of
# clips (MPEG-2 and H.264 at 23.976, 25, 29.97, 50 and 59.94 pictures a
# second; GOPs of 1 to 600 pictures, with and without B-frames; closed and
# open GOPs, recovery points, interlacing, slices, access unit delimiters,
# 4:2:2 and 10-bit H.264, H.264 with and without VUI timing; MP2, AAC, AC-3
# with the ATSC and the DVB stream type, E-AC-3 or no sound; one at a
# constant mux rate, one at 12 Mbit/s) is indexed by each build with each
# option set below, and every file each run writes (index, frame file), its
# standard output (the -d dump) and error (the -v log) and its exit status
# are compared byte for byte. Prints each difference, then how many clips,
# runs and files were compared; exits 1 on a difference.
# Usage: BEFORE=<older build folder> [BUILD=build/release] bench/index_identity.sh
# (each folder holds a release tsindexer; SECONDS_PER_CLIP, default 8).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
BEFORE=${BEFORE:?"BEFORE must name the folder of the build to compare with"}
SECONDS_PER_CLIP=${SECONDS_PER_CLIP:-8}
source "$(dirname "$0")/common.sh"
use_work_folder
for build in "$BEFORE" "$BUILD"; do
  [ -x "$build/tsindexer" ] || { echo "no tsindexer in $build" >&2; exit 2; }
done
BEFORE=$(cd "$BEFORE" && pwd)
BUILD=$(cd "$BUILD" && pwd)

OPTION_SETS=("" "-s" "-S" "-Ix" "-f hvi" "-n -T" "-d" "-v")

FFMPEG="ffmpeg -hide_banner -nostdin -loglevel error -y"
SOUND="-f lavfi -i sine=frequency=440:sample_rate=48000"
# name | picture rate | video options | sound options | mux options
CLIPS="
m2v-25-gop12-b2     | 25         | -c:v mpeg2video -b:v 3M -g 12 -bf 2                      | -c:a mp2  |
m2v-29.97-gop15     | 30000/1001 | -c:v mpeg2video -b:v 3M -g 15 -bf 0                      | -c:a ac3  |
m2v-23.976-gop12-b2 | 24000/1001 | -c:v mpeg2video -b:v 3M -g 12 -bf 2                      | -c:a aac  |
m2v-50-closed-b2    | 50         | -c:v mpeg2video -b:v 6M -g 25 -bf 2 -flags +cgop -sc_threshold 1000000000 | -c:a eac3 |
m2v-59.94-gop30-b1  | 60000/1001 | -c:v mpeg2video -b:v 6M -g 30 -bf 1                      | -c:a mp2  |
m2v-25-interlaced   | 25         | -c:v mpeg2video -b:v 4M -g 12 -bf 2 -flags +ilme+ildct   | -c:a mp2  |
m2v-29.97-intra     | 30000/1001 | -c:v mpeg2video -b:v 8M -g 1                             |           |
h264-25-baseline    | 25         | -c:v libx264 -profile:v baseline -g 25                   | -c:a aac  |
h264-29.97-gop12-b2 | 30000/1001 | -c:v libx264 -g 12 -bf 2                                 | -c:a ac3  |
h264-23.976-pyramid | 24000/1001 | -c:v libx264 -g 24 -bf 3 -x264-params b-pyramid=normal   | -c:a eac3 |
h264-50-gop50-b2    | 50         | -c:v libx264 -g 50 -bf 2                                 | -c:a mp2  |
h264-59.94-12mbit   | 60000/1001 | -c:v libx264 -g 60 -bf 2 -b:v 12M -maxrate 12M -bufsize 6M | -c:a aac |
h264-25-open-gop    | 25         | -c:v libx264 -g 25 -bf 2 -x264-params open-gop=1         | -c:a ac3  |
h264-25-recovery    | 25         | -c:v libx264 -x264-params keyint=25:intra-refresh=1      | -c:a aac  |
h264-29.97-slices   | 30000/1001 | -c:v libx264 -g 30 -x264-params slices=4                 | -c:a mp2  |
h264-25-interlaced  | 25         | -c:v libx264 -g 25 -bf 2 -x264-params interlaced=1       | -c:a aac  |
h264-25-high422     | 25         | -c:v libx264 -pix_fmt yuv422p -g 25                      | -c:a ac3  |
h264-25-high10      | 25         | -c:v libx264 -pix_fmt yuv420p10le -g 25                  | -c:a eac3 |
h264-25-aud-ref16   | 25         | -c:v libx264 -x264-params keyint=600:ref=16:aud=1        | -c:a mp2  |
h264-25-intra       | 25         | -c:v libx264 -g 1                                        |           |
h264-29.97-ac3-dvb  | 30000/1001 | -c:v libx264 -g 30 -bf 2                                 | -c:a ac3  | -mpegts_flags system_b
h264-25-muxrate     | 25         | -c:v libx264 -g 25 -b:v 2M -maxrate 2M -bufsize 1M       | -c:a mp2  | -muxrate 4M
"
# Without VUI timing: encoded, the timing taken out of the SPS, then muxed
# (without B-frames, whose stamps a raw stream cannot give).
UNTIMED="
h264-25-untimed          | 25         | -c:v libx264 -g 25 -bf 0                           | -c:a aac  |
h264-29.97-untimed-rp    | 30000/1001 | -c:v libx264 -bf 0 -x264-params keyint=30:intra-refresh=1 | -c:a ac3 |
h264-50-untimed          | 50         | -c:v libx264 -g 50 -bf 0                           | -c:a eac3 |
"
trim() { sed 's/^ *//; s/ *$//'; }
mkdir -p "$WORK/media"
names=()
while IFS='|' read -r name rate video sound mux; do
  name=$(trim <<<"$name")
  [ -n "$name" ] || continue
  map="-map 0:v"
  [ -z "$(trim <<<"$sound")" ] || map="$map -map 1:a"
  # shellcheck disable=SC2086  # the option lists are meant to split
  $FFMPEG -f lavfi -i "testsrc2=size=352x288:rate=$(trim <<<"$rate")" $SOUND -t "$SECONDS_PER_CLIP" $map \
    -pix_fmt yuv420p -threads 2 $video $sound $mux -f mpegts "$WORK/media/$name.ts"
  names+=("$name")
done <<<"$CLIPS"
while IFS='|' read -r name rate video sound mux; do
  name=$(trim <<<"$name")
  [ -n "$name" ] || continue
  rate=$(trim <<<"$rate")
  # shellcheck disable=SC2086
  $FFMPEG -f lavfi -i "testsrc2=size=352x288:rate=$rate" -t "$SECONDS_PER_CLIP" -pix_fmt yuv420p -threads 2 \
    $video -f h264 "$WORK/media/$name.h264"
  python3 "$ROOT/bench/strip_vui_timing.py" "$WORK/media/$name.h264" "$WORK/media/$name-untimed.h264"
  # shellcheck disable=SC2086
  $FFMPEG -framerate "$rate" -f h264 -i "$WORK/media/$name-untimed.h264" $SOUND -t "$SECONDS_PER_CLIP" \
    -map 0:v -map 1:a -c:v copy $sound $mux -f mpegts "$WORK/media/$name.ts"
  names+=("$name")
done <<<"$UNTIMED"

# Each run in a folder of its own, beside a link to the clip, so that both
# builds see the same names and write their files under the same names.
runs=0
for name in "${names[@]}"; do
  for i in "${!OPTION_SETS[@]}"; do
    for side in before after; do
      build=$BUILD
      [ "$side" = before ] && build=$BEFORE
      dir="$WORK/$side/$name/$i"
      mkdir -p "$dir"
      ln -s "$WORK/media/$name.ts" "$dir/clip.ts"
      # shellcheck disable=SC2086
      (cd "$dir" && { "$build/tsindexer" ${OPTION_SETS[$i]} clip.ts >stdout 2>stderr || echo $? >status; })
    done
    runs=$((runs + 1))
  done
done
files=$(find "$WORK/before" -type f | wc -l)
if diff -r -x clip.ts "$WORK/before" "$WORK/after" >"$WORK/differences"; then
  echo "identical: ${#names[@]} clips, $runs runs of each build, $files files each"
else
  sed "s|$WORK/||g" "$WORK/differences"
  echo "DIFFERENT: ${#names[@]} clips, $runs runs of each build, $files files each"
  exit 1
fi
