#!/usr/bin/env bash
# How a looped stream's PCR keeps to the arrival clock over a long run, from
# a release build (BUILD, default build/release, with sorvend and tsindexer):
# a 2 s and a 6 s clip at a constant mux rate, each as MPEG-2 + MP2 and as
# H.264 + AAC, each indexed by tsindexer's default and by tsindexer -S (and,
# for reference, without an index), all twelve looped at once in one
# sorvend, each through an output with the transport-stream timing,
# continuity and PAT/PMT filters to a UDP port on which the kernel stamps
# every datagram's arrival. For DURATION seconds
# (default 600) after the first datagram; then for each stream: the
# least-delayed PCR (PCR minus arrival, relative to the first PCR's) of the
# first minute and of the last, their difference (a clock that keeps to the
# arrival clock stays within 5 ms) and the slope of each play's
# least-delayed PCR, in ms per play. With BEFORE set to an older build's
# folder, a second sorvend of that build loops the same clips at the same
# time and its rows come first. sorvend runs at real-time priority where
# chrt may give it that, so that other work on the machine sets no figure.
# Usage: bench/loop_clock_bench.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
DURATION=${DURATION:-600}
source "$(dirname "$0")/common.sh"
use_work_folder

FFMPEG="ffmpeg -hide_banner -nostdin -loglevel error -y"
SOURCES="-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000"
mkdir -p "$WORK/media"
for seconds in 2 6; do
  $FFMPEG $SOURCES -t "$seconds" -c:v mpeg2video -b:v 1500k -c:a mp2 -muxrate 3000000 -f mpegts \
    "$WORK/media/mpeg2-${seconds}s.ts"
  $FFMPEG $SOURCES -t "$seconds" -c:v libx264 -threads 1 -b:v 1500k -maxrate 1500k -bufsize 1500k -c:a aac \
    -b:a 96k -muxrate 2500000 -f mpegts "$WORK/media/h264-${seconds}s.ts"
done
# Each clip three times: with tsindexer's default index, with -S, and, for
# reference, without an index (paced at its mux rate).
CLIPS=()
for clip in mpeg2-2s mpeg2-6s h264-2s h264-6s; do
  cp "$WORK/media/$clip.ts" "$WORK/media/$clip-S.ts"
  cp "$WORK/media/$clip.ts" "$WORK/media/$clip-none.ts"
  "$BUILD/tsindexer" -q "$WORK/media/$clip.ts"
  "$BUILD/tsindexer" -q -S "$WORK/media/$clip-S.ts"
  CLIPS+=("$clip" "$clip-S" "$clip-none")
done

SIDES=(after)
[ -n "${BEFORE:-}" ] && SIDES=(before after)
assets=""
playlists=""
for clip in "${CLIPS[@]}"; do
  rate=3000000
  [[ $clip == h264* ]] && rate=2500000
  assets+="<asset id='$clip' file='$clip.ts' rate='$rate'/>"
  playlists+="<playlist id='loop-$clip' loop='yes'><content>$clip</content></playlist>"
done
echo "<directory><assets>$assets</assets><playlists>$playlists</playlists></directory>" > "$WORK/media/assets.xml"

receiver_args=()
for side in "${SIDES[@]}"; do
  for clip in "${CLIPS[@]}"; do receiver_args+=("$side/$clip:$(stat -c %s "$WORK/media/$clip.ts")"); done
done
python3 "$(dirname "$0")/pcr_arrivals.py" "$WORK/ports" "$DURATION" "${receiver_args[@]}" > "$WORK/figures" &
RECEIVER=$!
for _ in $(seq 100); do [ -f "$WORK/ports" ] && break; sleep 0.1; done
mapfile -t PORTS < "$WORK/ports"

priority=()
chrt -r 1 true 2>/dev/null && priority=(chrt -r 1)
k=0
for side in "${SIDES[@]}"; do
  dir=$BUILD
  [ "$side" = before ] && dir=$BEFORE
  mkdir -p "$WORK/$side/streams"
  streams=""
  for clip in "${CLIPS[@]}"; do
    streams+="<stream id='$clip' content='loop-$clip' output='filtered'>"
    streams+="<destination address='127.0.0.1' port='${PORTS[$k]}'/></stream>"
    k=$((k + 1))
  done
  echo "<streams>$streams</streams>" > "$WORK/$side/streams/streams.xml"
  modes="<normal play='yes'/><trick mode='yes'/>"
  cat > "$WORK/$side/sorvend.xml" <<XML
<sorvend>
  <background daemon="no"/>
  <log level="2"/>
  <groups><group/></groups>
  <inputs><file/></inputs>
  <outputs><udp id="filtered"><filters><ts-timing-adjust>$modes</ts-timing-adjust><ts-cc-adjust>$modes</ts-cc-adjust><ts-pat-pmt-adjust>$modes</ts-pat-pmt-adjust></filters></udp></outputs>
  <directory><config-files><search directory="$WORK/media/" pattern="assets.xml"/></config-files></directory>
  <controllers><permanent><search directory="$WORK/$side/streams" pattern="*.xml"/></permanent></controllers>
</sorvend>
XML
  "${priority[@]}" "$dir/sorvend" "$WORK/$side/sorvend.xml" > "$WORK/$side/sorvend.log" 2>&1 &
  PIDS+=($!)
done

echo "== ${#CLIPS[@]} looped clips per build (${SIDES[*]}), $DURATION s, priority: ${priority[*]:-none}," \
  "load $(cut -d' ' -f1-3 /proc/loadavg)"
status=0
wait "$RECEIVER" || status=$?
cat "$WORK/figures"
for side in "${SIDES[@]}"; do
  # Run as root, sorvend says so as an Error; that one is no fault here.
  grep "\[1\]" "$WORK/$side/sorvend.log" | grep -v "Serving as root" > "$WORK/$side/errors" || true
  echo "$side: $(wc -l < "$WORK/$side/errors") Error lines in sorvend's log"
  head -5 "$WORK/$side/errors"
done
exit "$status"
