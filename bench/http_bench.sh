#!/usr/bin/env bash
# HTTP streaming against UDP streaming of the same sorvend, in one run
# (http_load): CLIENTS (default 100) streams of a 4 Mbit/s asset over
# RTSP and RTP/UDP, then as many chunked HTTP clients that acknowledge as
# ordinary clients do, then HLS players; the error of 100 ms windows, the
# largest 10 ms bursts, the PCR jitter and sorvend's CPU per stream-second,
# HTTP set against UDP. From a release build (BUILD, default build/release,
# with the bench programs). With BEFORE set to an older build's folder,
# its sorvend runs beside this one on the same configuration and gets the
# same UDP and HTTP rounds, alternating with this build's, and the figures
# of both builds are printed side by side. ROUNDS (default 3) rounds; the
# medians are compared.
# Usage: bench/http_bench.sh [CLIENTS=100] [SECONDS=10]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
CLIENTS=${1:-100}
SECONDS_MEASURED=${2:-10}
THREADS=${THREADS:-8}
# NICE=-10 (as root) runs both servers and the clients at a higher
# priority: on a machine that others load, their work then stays out of the
# figures.
NICE=${NICE:-0}
source "$(dirname "$0")/common.sh"
use_work_folder

# A 60 s MPEG-2 transport stream at a constant 4 Mbit/s, read once so that
# the page cache holds it.
RATE=4000000
ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -t 60 -c:v mpeg2video -b:v 3000k -minrate 3000k \
  -maxrate 3000k -bufsize 1000k -muxrate "$RATE" -f mpegts "$WORK/sample.ts"
cat "$WORK/sample.ts" > /dev/null
# Indexed, so that HLS segments end where their time is up.
"$BUILD/tsindexer" "$WORK/sample.ts" > /dev/null
cat > "$WORK/directory.xml" <<XML
<directory><assets><asset id="sample" file="$WORK/sample.ts" rate="$RATE"/></assets></directory>
XML

# start_sorvend NAME FOLDER: runs FOLDER/sorvend on ports of its own and
# sets PID, RTSP, HTTP and HLS.
start_sorvend() {
  local name=$1 folder=$2
  RTSP=$(free_port)
  HTTP=$(free_port)
  HLS=$(free_port)
  local server="address=\"127.0.0.1\" timeout=\"60\" backlog=\"$((CLIENTS + 10))\" max-threads=\"$((CLIENTS * 2 + 10))\""
  server+=" max-per-address=\"0\""
  cat > "$WORK/$name.xml" <<XML
<sorvend>
  <background daemon="no"/>
  <log level="1"/>
  <streams><keepalive timeout="60"/></streams>
  <groups><group id="main"><threads min="1" max="$THREADS"/><buffer size="1048576" pool="64"/></group></groups>
  <inputs><file><direct read="no"/></file></inputs>
  <outputs>
    <udp id="rtp"><group id="main"/><filters><rtp/></filters></udp>
    <tcp id="http"><group id="main"/><filters><http-chunked/></filters></tcp>
  </outputs>
  <directory><config-files><search directory="$WORK/" pattern="directory.xml"/></config-files></directory>
  <controllers>
    <rtsp>
      <server $server port="$RTSP"/>
      <transports><map transport="RTP/AVP" output="rtp" score="3"/></transports>
    </rtsp>
    <http><server $server port="$HTTP"/><stream output="http"/></http>
    <hls><server $server port="$HLS"/><stream output="http"/><target duration="2"/></hls>
  </controllers>
</sorvend>
XML
  nice -n "$NICE" "$folder/sorvend" "$WORK/$name.xml" > "$WORK/$name.log" 2>&1 &
  PID=$!
  PIDS+=("$PID")
  wait_listening "$HTTP" "$WORK/$name.log" "sorvend ($name)"
}

BEFORE_ARGS=()
if [ -n "${BEFORE:-}" ]; then
  start_sorvend before "$BEFORE"
  BEFORE_ARGS=("$PID" "$RTSP" "$HTTP")
fi
start_sorvend after "$BUILD"
echo "== $CLIENTS streams of $RATE bit/s for $SECONDS_MEASURED s, $THREADS stream threads, nice $NICE," \
  "$(nproc) CPUs, load $(cut -d' ' -f1-3 /proc/loadavg)"
nice -n "$NICE" "$BUILD/http_load" "$PID" "$RTSP" "$HTTP" "$HLS" sample "$CLIENTS" "$RATE" "$SECONDS_MEASURED" "${BEFORE_ARGS[@]}"
for name in ${BEFORE:+before} after; do
  echo "sorvend ($name) logged $(grep -c . "$WORK/$name.log" || true) lines; the first errors:"
  head -5 "$WORK/$name.log"
done
