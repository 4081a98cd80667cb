#!/usr/bin/env bash
# The main thread's longest service pass with many streams looping short
# clips through the transport-stream filters, and whether every stream keeps
# its pace, from a release build (BUILD, default build/release, with
# sorvend, tsindexer and loop_pass_bench): two 0.5 s clips at a mux rate of
# RATE bit/s (default 2000000), MPEG-2 + MP2 and H.264 + AAC, each indexed
# by tsindexer; STREAMS permanent UDP streams (default 1000) loop them in
# turn, on 4 stream threads; after WARM seconds (default 10), for STEADY
# seconds (default 20), loop_pass_bench reads the longest pass of each of
# the stream manager's once-a-second reports and each stream's PCRs as
# received against the receiver's clock.
# With BEFORE set to an older build's folder, each round runs both builds,
# the older first in odd rounds and second in even ones, and the rounds are
# set side by side with the ratios of their figures; then the medians. The
# older sorvend must write the stream manager's pass reports: build it from
# a worktree of the older commit with that change picked onto it, e.g.
#   git worktree add --detach build/before-src OLD && cd build/before-src &&
#   git cherry-pick PASS_REPORTS && cmake -S . -B build/release -G Ninja \
#     -DCMAKE_BUILD_TYPE=Release && cmake --build build/release --target sorvend
#   BEFORE=$PWD/build/release bench/loop_pass_bench.sh
# sorvend runs at real-time priority where chrt may give it that, so that
# other work on the machine sets no figure.
# LOOP_PASS_DIRECT=no reads the clips without direct I/O.
# Usage: bench/loop_pass_bench.sh
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
STREAMS=${STREAMS:-1000}
ROUNDS=${ROUNDS:-3}
RATE=${RATE:-2000000}
WARM=${WARM:-10}
STEADY=${STEADY:-20}
source "$(dirname "$0")/common.sh"
use_work_folder

FFMPEG="ffmpeg -hide_banner -nostdin -loglevel error -y"
SOURCES="-f lavfi -i testsrc=size=320x240:rate=25 -f lavfi -i sine=frequency=440:sample_rate=48000"
$FFMPEG $SOURCES -t 0.5 -c:v mpeg2video -b:v 1000k -c:a mp2 -muxrate "$RATE" -f mpegts "$WORK/mpeg2.ts"
$FFMPEG $SOURCES -t 0.5 -c:v libx264 -threads 1 -b:v 1000k -maxrate 1000k -bufsize 1000k -c:a aac -b:a 96k \
  -muxrate "$RATE" -f mpegts "$WORK/h264.ts"
"$BUILD/tsindexer" -q "$WORK/mpeg2.ts"
"$BUILD/tsindexer" -q "$WORK/h264.ts"

priority=()
chrt -r 1 true 2>/dev/null && priority=(chrt -r 1)
SIDES=(after)
[ -n "${BEFORE:-}" ] && SIDES=(before after)
side_dir() { if [ "$1" = before ]; then echo "$BEFORE"; else echo "$BUILD"; fi; }

CLIPS="$WORK/mpeg2.ts:$RATE,$WORK/h264.ts:$RATE"
echo "== $STREAMS streams looping 0.5 s clips (MPEG-2 and H.264, muxed at $RATE bit/s) through ts-timing-adjust," \
  "ts-cc-adjust and ts-pat-pmt-adjust on udp, ${LOOP_PASS_DIRECT:-yes} direct reads, $ROUNDS rounds," \
  "steady $WARM-$((WARM + STEADY)) s, priority: ${priority[*]:-none}${BEFORE:+, before = $BEFORE}"

: > "$WORK/figures.txt"
HEADER="  round side    longest pass ms (max    p90    p50)  passes   pace (min    p50    max)  behind ms  off  drops  load"
for ROUND in $(seq "$ROUNDS"); do
  # The second of a pair runs on a machine the first has warmed or tired.
  ORDER=("${SIDES[@]}")
  [ ${#SIDES[@]} = 2 ] && [ $((ROUND % 2)) = 0 ] && ORDER=(after before)
  for SIDE in "${ORDER[@]}"; do
    cut -d' ' -f1 /proc/loadavg > "$WORK/$SIDE.load"
    "${priority[@]}" "$BUILD/loop_pass_bench" "$(side_dir "$SIDE")/sorvend" "$CLIPS" "$STREAMS" "$WARM" "$STEADY" \
      4 4 > "$WORK/$SIDE.txt" 2>&1 || true
  done
  echo "-- round $ROUND${BEFORE:+, ${ORDER[0]} first}"
  echo "$HEADER"
  for SIDE in "${SIDES[@]}"; do
    if ! grep -q '^summary:' "$WORK/$SIDE.txt"; then
      echo "  $ROUND     $SIDE: no figures:"
      sed 's/^/    /' "$WORK/$SIDE.txt"
      continue
    fi
    awk -v round="$ROUND" -v side="$SIDE" -v load="$(cat "$WORK/$SIDE.load")" -v figures="$WORK/figures.txt" '
      /^summary:/ {
        for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
        printf "  %-5s %-6s %21.2f %6.2f %6.2f %7d %15.4f %6.4f %6.4f %10.1f %4d %6d %5.1f\n", round, side,
          f["longest_max"], f["longest_p90"], f["longest_p50"], f["passes"], f["pace_min"], f["pace_p50"],
          f["pace_max"], f["behind_max"], f["off"], f["drops"], load
        printf "%s %s %s %s %s %s %s %s %s\n", round, side, f["longest_max"], f["longest_p90"], f["longest_p50"],
          f["off"], f["pace_min"], f["pace_max"], f["behind_max"] >> figures
      }' "$WORK/$SIDE.txt"
    # The streams off their pace, if any.
    grep '^  stream ' "$WORK/$SIDE.txt" | sed "s/^/       $SIDE: /" || true
  done
  if [ ${#SIDES[@]} = 2 ]; then
    awk -v round="$ROUND" '$1 == round { v[$2, "max"] = $3; v[$2, "p90"] = $4; v[$2, "p50"] = $5 }
      END {
        if (v["before", "max"] > 0 && v["after", "max"] > 0)
          printf "  after/before: longest %.2fx, p90 %.2fx, p50 %.2fx\n", v["after", "max"] / v["before", "max"],
            v["after", "p90"] / v["before", "p90"], v["after", "p50"] / v["before", "p50"]
      }' "$WORK/figures.txt"
  fi
done

echo "== medians of $ROUNDS rounds"
awk -v rounds="$ROUNDS" '
  function median(list,   n, v, i, j, t) {
    n = split(list, v, " ")
    for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
    return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
  }
  {
    side = $2; sides[side] = 1
    for (k = 3; k <= 5; ++k) values[side, k] = values[side, k] " " $k
    off[side] += $6
    if (!(side in low) || $7 < low[side]) low[side] = $7
    if ($8 > high[side]) high[side] = $8
    if ($9 > behind[side]) behind[side] = $9
    by_round[$1, side] = $3
  }
  END {
    for (side in sides) {
      for (k = 3; k <= 5; ++k) m[side, k] = median(values[side, k])
      printf "  %-6s longest pass %.2f ms (p90 %.2f, p50 %.2f); streams off their pace over all rounds: %d;" \
        " pace from %.4f to %.4f, at most %.1f ms behind\n",
        side, m[side, 3], m[side, 4], m[side, 5], off[side], low[side], high[side], behind[side]
    }
    if (("before" in sides) && ("after" in sides) && m["before", 3] > 0) {
      lower = 0
      for (r = 1; r <= rounds; ++r) if ((r, "after") in by_round && by_round[r, "after"] < by_round[r, "before"]) ++lower
      printf "  after/before: longest pass %.2fx (lower in %d of %d rounds), p90 %.2fx, p50 %.2fx\n",
        m["after", 3] / m["before", 3], lower, rounds, m["after", 4] / m["before", 4], m["after", 5] / m["before", 5]
    }
  }' "$WORK/figures.txt"
