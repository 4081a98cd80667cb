#!/usr/bin/env bash
# HLS front-end figures on real sorvend processes, from a release build
# (BUILD, default build/rel, with bench programs); with BEFORE set to an
# older build's folder, each figure is taken from both, one after the
# other, and printed side by side:
#   crowd   1,000 stalled segment readers from 50 addresses, then 1,000 slow
#           ones, then 1,000 sessions made by a playlist step whose segment
#           connections stall, trickle or send a next head byte by byte
#           (hls_crowd): a fresh client's first segment byte, the workers
#           waiting for a request line, and sorvend's descriptors, threads
#           and memory before, during and after (reap time 30 s, 45 s after
#           the crowd left)
#   churn   10,000 new-session playlist + segment cycles from 20 clients
#           (hls_churn): answers, and resident memory after 100 cycles and
#           at its peak
# Usage: bench/hls_bench.sh [crowd|churn|all]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/rel}
BEFORE=${BEFORE:-}
WHAT=${1:-all}
CYCLES=${CYCLES:-10000}
WORK=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "$0")/common.sh"

# A 60 s MPEG-2 transport stream at a constant 4 Mbit/s with one access
# point a second, indexed, read once so that the page cache holds it.
ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -t 60 -c:v mpeg2video -g 25 -b:v 3000k -minrate 3000k \
  -maxrate 3000k -bufsize 1000k -muxrate 4000000 -f mpegts "$WORK/sample.ts"
"$BUILD/tsindexer" "$WORK/sample.ts" > /dev/null
cat "$WORK/sample.ts" > /dev/null

start_sorvend() {  # build-dir target-duration
  PORT=$(free_port)
  cat > "$WORK/directory.xml" <<XML
<directory><assets><asset id="sample" file="$WORK/sample.ts" rate="4000000"/></assets></directory>
XML
  cat > "$WORK/sorvend.xml" <<XML
<sorvend>
  <background daemon="no"/>
  <log level="1"/>
  <groups><group><threads max="4"/></group></groups>
  <inputs><file><direct read="no"/></file></inputs>
  <outputs><tcp id="chunked"><filters><http-chunked/></filters></tcp></outputs>
  <directory><config-files><search directory="$WORK/" pattern="directory.xml"/></config-files></directory>
  <controllers><hls><server address="127.0.0.1" port="$PORT" ${SERVER_ATTRS:-}/><stream output="chunked"/>
    <target duration="$2"/></hls></controllers>
</sorvend>
XML
  "$1/sorvend" "$WORK/sorvend.xml" > "$WORK/sorvend.log" 2>&1 &
  PID=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$PORT/sample" && return 0
    sleep 0.1
  done
  echo "sorvend did not start:" >&2
  cat "$WORK/sorvend.log" >&2
  exit 1
}

stop_sorvend() {
  kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  PID=""
}

# One figure from each build, side by side: the bench's command line after
# the build's own port and pid.
side_by_side() {  # title target-duration bench args...
  local title=$1 target=$2 bench=$3
  shift 3
  echo "== $title"
  local builds=("$BUILD")
  [ -n "$BEFORE" ] && builds=("$BEFORE" "$BUILD")
  for build in "${builds[@]}"; do
    start_sorvend "$build" "$target"
    "$BUILD/$bench" "$PORT" sample "$PID" "$@" > "$WORK/$bench.out" 2>&1 || true
    stop_sorvend
    if [ "$build" = "$BEFORE" ]; then echo "-- before ($BEFORE)"; else echo "-- this build ($BUILD)"; fi
    cat "$WORK/$bench.out"
  done
}

case $WHAT in
  crowd|all)
    side_by_side "1,000 stalled segment readers from 50 addresses" 5 hls_crowd 1000 50 25 stalled 45
    side_by_side "1,000 slow segment readers from 50 addresses" 5 hls_crowd 1000 50 25 slow 45
    side_by_side "1,000 sessions, then their segments: a third stall, a third trickle, a third send a slow head" 5 \
      hls_crowd 1000 50 25 mixed 45
    ;;&
  churn|all)
    side_by_side "$CYCLES new-session playlist + segment cycles from 20 clients" 1 hls_churn "$CYCLES" 20
    ;;
  crowd) ;;
  *) echo "usage: $0 [crowd|churn|all]" >&2; exit 2 ;;
esac
