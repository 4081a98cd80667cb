#!/usr/bin/env bash
# Figures of the stream engine on real sorvend processes, from a release
# build (BUILD, default build/release, with bench programs):
#   churn     10,000 SETUP/PLAY/TEARDOWN cycles from 20 clients at capacity
#             500: 503 answers and resident memory at rest after 100 and
#             after 10,000 cycles
#   start     1,000 RTSP sessions set up together on a page-cached asset:
#             pacing error per 100 ms window (rtsp_load)
#   startup   300 and 1,000 permanent streams started by one SIGHUP on a
#             page-cached asset, on 2 and on 4 stream threads: when each is
#             at rate, the largest 10 ms window (start_bench), three rounds;
#             with BEFORE set to an older build's folder, its runs
#             alternate with this build's
#   single    one 4 Mbit/s stream: sorvend's CPU per stream-second against
#             GStreamer's aligned sender (or ffmpeg's paced one) in the
#             same run
#   pacing    the pacing of sorvend's UDP streams of 4 Mbit/s, as received
#             (start_bench), in ROUNDS rounds (default 3), each with 2 x 1 MiB
#             and then 2 x 128 KiB buffers (PACING_BUFFERS="bytes ..." sets
#             other sizes), K = 100 and K = 1,000 permanent streams started
#             by one SIGHUP on 4 stream threads, through the batched (ring)
#             and the unbatched path; the floor sender (each stream's due
#             datagrams every 10 ms as one offload send, all of a cycle in
#             one io_uring submission) at both K, and at K = 1,000 also the
#             buffered floor (the same, from two buffers per stream of
#             sorvend's size, refilled as they are spent); GStreamer's sender
#             (tsparse alignment=7 ! udpsink sync=true, a process per
#             stream) at K = 100. For each run: CPU per stream-second, the
#             100 ms window error p50/p99/max, the largest 10 ms window
#             against nominal and the PCR jitter p99 over a steady stretch,
#             when its last stream was at rate for good, and the load
#             average at its start; for the batched K = 1,000 run also when
#             its last stream sent its first datagram. After the rounds:
#             each sender's medians, and with BEFORE, for each K and path,
#             the figures in which this build's medians are worse.
#             PACING_SLEEP=microseconds sets sorvend's sleep/@time;
#             PACING_STALL=EVERY,FOR stops every sender for FOR ms about
#             once every EVERY ms (start_bench's START_BENCH_STALL), so that
#             senders recover from like stalls; SENDER_PRIORITY=rr runs
#             every sender at round-robin real-time priority, so that other
#             work on the machine does not set the figures; with BEFORE set
#             to an older build's folder, each sorvend run is made with it
#             too, just before this build's in odd rounds and just after it
#             in even ones, and the rows are set side by side, with each
#             worse median's count of rounds higher and lower;
#             PACING_ONLY=REGEX makes only the runs whose name
#             (k100-batched-after, k1000-floor, ...) matches
#   send      K = 200 and 1,000 UDP streams of 4 Mbit/s on 2 stream threads
#             (stream_bench): CPU per stream-second, datagrams per
#             CPU-second and window errors, one call per datagram against
#             the batch; with BEFORE set to an older build's folder, its
#             runs alternate with this build's and the datagrams per
#             CPU-second of the two batches are set side by side
# Usage: bench/engine_bench.sh [churn|start|startup|single|send|pacing|all]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${BUILD:-$ROOT/build/release}
WHAT=${1:-all}
WORK=$(mktemp -d)
PID=""
cleanup() {
  [ -n "$PID" ] && kill -TERM "$PID" 2>/dev/null && wait "$PID" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

source "$(dirname "$0")/common.sh"

# A 20 s MPEG-2 transport stream at a constant 4 Mbit/s, read once so that
# the page cache holds it.
ffmpeg -v error -f lavfi -i testsrc=size=640x360:rate=25 -t 20 -c:v mpeg2video -b:v 3000k -minrate 3000k \
  -maxrate 3000k -bufsize 1000k -muxrate 4000000 -f mpegts "$WORK/sample.ts"
cat "$WORK/sample.ts" > /dev/null
RATE=4000000

start_sorvend() {  # capacity
  PORT=$(free_port)
  cat > "$WORK/directory.xml" <<XML
<directory><assets><asset id="sample" file="$WORK/sample.ts" rate="$RATE"/></assets></directory>
XML
  cat > "$WORK/sorvend.xml" <<XML
<sorvend>
  <background daemon="no"/>
  <log level="1"/>
  <streams><keepalive timeout="30"/></streams>
  <groups><group><threads max="2"/><buffer size="1048576" pool="64"/></group></groups>
  <inputs><file><direct read="no"/></file></inputs>
  <outputs><udp id="rtp"><filters><rtp/></filters></udp></outputs>
  <admission><capacity streams="$1"/></admission>
  <directory><config-files><search directory="$WORK/" pattern="directory.xml"/></config-files></directory>
  <controllers><rtsp>
    <server address="127.0.0.1" port="$PORT" timeout="30"/>
    <transports><map transport="RTP/AVP" output="rtp" score="3"/></transports>
  </rtsp></controllers>
</sorvend>
XML
  "$BUILD/sorvend" "$WORK/sorvend.xml" > "$WORK/sorvend.log" 2>&1 &
  PID=$!
  wait_listening "$PORT" "$WORK/sorvend.log" sorvend
}

stop_sorvend() {
  kill -TERM "$PID"
  wait "$PID" || true
  PID=""
}

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

if [ "$WHAT" = churn ] || [ "$WHAT" = all ]; then
  echo "== churn: 10,000 cycles, 20 clients, capacity 500"
  start_sorvend 500
  "$BUILD/rtsp_churn" "$PORT" sample 10000 20 "$PID" || true
  stop_sorvend
fi

if [ "$WHAT" = start ] || [ "$WHAT" = all ]; then
  echo "== start: 1,000 sessions of 4 Mbit/s"
  start_sorvend 2000
  "$BUILD/rtsp_load" "$PORT" sample 1000 "$RATE" 10 "$PID" || true
  stop_sorvend
fi

# alternate ROUNDS COMMAND...: runs COMMAND (which reads $DIR, $SIDE and
# $ROUND) ROUNDS times, with the BEFORE build's run first in each round.
alternate() {
  local rounds=$1
  shift
  for ROUND in $(seq "$rounds"); do
    for SIDE in ${BEFORE:+before} after; do
      DIR=$BUILD
      [ "$SIDE" = before ] && DIR=$BEFORE
      "$@"
    done
  done
}

start_round() {
  echo "-- $SIDE N=$N threads=$THREADS round $ROUND, load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$DIR/start_bench" "$DIR/sorvend" "$WORK/sample.ts" "$N" "$RATE" 8 4 "$THREADS" || true
}

send_round() {
  echo "$SIDE K=$K: round $ROUND, load $(cut -d' ' -f1-3 /proc/loadavg)"
  "$DIR/stream_bench" "$K" "$RATE" 5 2 sleep udp-off,udp-segment 4 | sed "s/^/$SIDE K=$K: /" || true
}

if [ "$WHAT" = startup ] || [ "$WHAT" = all ]; then
  echo "== startup: permanent streams of 4 Mbit/s, 3 rounds"
  for THREADS in 2 4; do
    for N in 300 1000; do alternate 3 start_round; done
  done
fi

if [ "$WHAT" = send ] || [ "$WHAT" = all ]; then
  echo "== send: 4 Mbit/s UDP streams, 2 stream threads sleeping between cycles, 3 rounds"
  for K in 200 1000; do alternate 3 send_round; done | tee "$WORK/send.txt"
  # Datagrams per CPU-second, median of the rounds, for each side and path.
  awk '/datagrams per CPU-second/ {
         side = $1; k = $2; path = $3; sub(":", "", k)
         for (i = 1; i <= NF; ++i) if ($i == "CPU-second") v = $(i + 1)
         key = k " " side " " path; n[key]++; val[key, n[key]] = v; keys[key] = 1
       }
       END {
         for (key in keys) {
           m = n[key]
           for (i = 1; i <= m; ++i) for (j = i + 1; j <= m; ++j)
             if (val[key, j] < val[key, i]) { t = val[key, i]; val[key, i] = val[key, j]; val[key, j] = t }
           med[key] = val[key, int((m + 1) / 2)]
         }
         for (k = 200; k <= 1000; k += 800) {
           kk = "K=" k
           for (s = 0; s < 2; ++s) {
             side = s ? "after" : "before"
             off = med[kk " " side " udp-off"]; seg = med[kk " " side " udp-segment"]
             if (off > 0) printf "%s %-6s datagrams per CPU-second: one call each %d, batched %d (%.2fx)\n", kk, side, off, seg, seg / off
           }
           b = med[kk " before udp-segment"]; a = med[kk " after udp-segment"]
           if (b > 0) printf "%s batched, after/before: %.2fx\n", kk, a / b
         }
       }' "$WORK/send.txt"
fi

# pacing_run NAME SENDER K START STEADY_FROM STEADY_LENGTH [UDP settings]:
# one start_bench run with $BUF byte buffers; its output goes to
# $WORK/NAME.txt, the load average at its start to $WORK/NAME.load.
pacing_run() {
  local name=$1 sender=$2 k=$3 start=$4 from=$5 length=$6 udp=${7:-}
  [ -n "${PACING_ONLY:-}" ] && [[ ! "$name" =~ $PACING_ONLY ]] && return 0
  cut -d' ' -f1 /proc/loadavg > "$WORK/$name.load"
  # The receivers and every sender process inherit the priority.
  START_BENCH_UDP="$udp" START_BENCH_STEADY="$from,$length" START_BENCH_BUFFER="$BUF" \
    START_BENCH_SLEEP="${PACING_SLEEP:-}" START_BENCH_STALL="${PACING_STALL:-}" $PRIORITY "$BUILD/start_bench" \
    "$sender" "$WORK/sample.ts" "$k" "$RATE" "$start" 4 4 > "$WORK/$name.txt" 2>&1 || true
}

# pacing_row NAME LABEL: the run's figures on one line, and on a line of
# $WORK/figures.txt for the medians.
pacing_row() {
  [ -f "$WORK/$1.txt" ] || return 0
  awk -v label="$2" -v load="$(cat "$WORK/$1.load")" -v buf="$BUF" -v round="$ROUND" -v NEVER="$NEVER" \
    -v figures="$WORK/figures.txt" '/^summary:/ {
      for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
      j = f["jitter99"] < 0 ? "-" : sprintf("%.2f", f["jitter99"])
      # One stream never at rate by the end makes the run never at rate.
      at_rate = f["not_at_rate"] > 0 || f["at_rate_last"] < 0 ? NEVER : f["at_rate_last"]
      printf "  %-27s %8.3f   %6.2f %7.2f %7.2f   %6.2fx %6d   %8s   %7s  %5.1f\n", label, f["cpu_ms"], f["p50"],
        f["p99"], f["max"], f["largest10"], f["over3"], j, at_rate == NEVER ? "never" : sprintf("%.2f", at_rate), load
      printf "%s|%s|%s|%s|%s|%s|%s|%s|%s|%s|%s\n", buf, label, round, load, f["cpu_ms"], f["p50"], f["p99"], f["max"],
        f["largest10"], f["jitter99"], at_rate >> figures
      found = 1
    }
    END { if (!found) printf "  %-27s (no figures: see the run'"'"'s output below)\n", label }' "$WORK/$1.txt"
}

# "Last at rate" of a run with a stream that never was, for the medians.
NEVER=999

pacing_value() { [ -f "$WORK/$1.txt" ] && sed -n "s/^summary:.* $2=\([-0-9.]*\).*/\1/p" "$WORK/$1.txt"; true; }

PACING_HEADER="  sender                      CPU ms per   100 ms window error %   largest 10 ms   PCR jitter  last at   load
                              stream-s      p50     p99     max    window  >3x    p99 ms      rate s"

if [ "$WHAT" = pacing ] || [ "$WHAT" = all ]; then
  PRIORITY=""
  [ "${SENDER_PRIORITY:-}" = rr ] && PRIORITY="chrt -r 5"
  OFF='<batch mode="off"/>'
  BUFFERS=${PACING_BUFFERS:-1048576 131072}
  # With BEFORE, each sorvend run of a round is made with both builds.
  SIDES="after"
  [ -n "${BEFORE:-}" ] && SIDES="before after"
  side_dir() { if [ "$1" = before ]; then echo "$BEFORE"; else echo "$BUILD"; fi; }
  side_label() { [ -n "${BEFORE:-}" ] && echo " $1"; true; }
  echo "== pacing: 4 Mbit/s UDP streams as received, 4 stream threads, 2 x {${BUFFERS// /, }} byte buffers${PACING_SLEEP:+, sleep/@time $PACING_SLEEP µs}${PACING_STALL:+, senders stopped ${PACING_STALL#*,} ms about every ${PACING_STALL%,*} ms}, ${ROUNDS:-3} rounds${PRIORITY:+, senders at SCHED_RR}${BEFORE:+, before = $BEFORE}"
  : > "$WORK/figures.txt"
  for ROUND in $(seq "${ROUNDS:-3}"); do
    for BUF in $BUFFERS; do
      # The second of a pair runs on a machine the first has warmed or
      # tired, so the two builds take turns at going first.
      ORDER=$SIDES
      [ -n "${BEFORE:-}" ] && [ $((ROUND % 2)) = 0 ] && ORDER="after before"
      echo "-- round $ROUND, 2 x $BUF byte buffers${BEFORE:+, ${ORDER/ / first, then }}, load before $(cut -d' ' -f1-3 /proc/loadavg)"
      for SIDE in $ORDER; do pacing_run "k100-batched-$SIDE" "$(side_dir "$SIDE")/sorvend" 100 3 3 8; done
      for SIDE in $ORDER; do pacing_run "k100-unbatched-$SIDE" "$(side_dir "$SIDE")/sorvend" 100 3 3 8 "$OFF"; done
      pacing_run k100-floor floor 100 3 3 8
      if command -v gst-launch-1.0 > /dev/null; then pacing_run k100-gstreamer gstreamer 100 3 3 8; fi
      for SIDE in $ORDER; do pacing_run "k1000-batched-$SIDE" "$(side_dir "$SIDE")/sorvend" 1000 8 6 10; done
      for SIDE in $ORDER; do pacing_run "k1000-unbatched-$SIDE" "$(side_dir "$SIDE")/sorvend" 1000 8 6 10 "$OFF"; done
      pacing_run k1000-floor floor 1000 8 6 10
      pacing_run k1000-floor-buffered floor-buffered 1000 8 6 10
      echo "   load after $(cut -d' ' -f1-3 /proc/loadavg)"
      echo "$PACING_HEADER"
      for SIDE in $SIDES; do pacing_row "k100-batched-$SIDE" "K=100 batched$(side_label "$SIDE")"; done
      for SIDE in $SIDES; do pacing_row "k100-unbatched-$SIDE" "K=100 unbatched$(side_label "$SIDE")"; done
      pacing_row k100-floor "K=100 floor"
      [ -f "$WORK/k100-gstreamer.txt" ] && pacing_row k100-gstreamer "K=100 GStreamer"
      for SIDE in $SIDES; do pacing_row "k1000-batched-$SIDE" "K=1000 batched$(side_label "$SIDE")"; done
      for SIDE in $SIDES; do pacing_row "k1000-unbatched-$SIDE" "K=1000 unbatched$(side_label "$SIDE")"; done
      pacing_row k1000-floor "K=1000 floor"
      pacing_row k1000-floor-buffered "K=1000 buffered floor"
      for SIDE in $SIDES; do
        [ -f "$WORK/k1000-batched-$SIDE.txt" ] || continue
        awk -v side="$(side_label "$SIDE")" '/^summary:/ {
            for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
            printf "  start of 1,000 (batched%s): last first datagram %.2f s, last at rate for good %.2f s, not at rate %d, largest 10 ms window in the first 8 s %.2fx (%d over 3x)\n",
              side, f["first_last"], f["at_rate_last"], f["not_at_rate"], f["start_largest10"], f["start_over3"]
          }' "$WORK/k1000-batched-$SIDE.txt"
      done
      # The floor's own start: how late the last of its streams was at rate
      # for good shows what late wakes of the machine alone allow.
      [ -f "$WORK/k1000-floor.txt" ] && awk '/^summary:/ {
          for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
          printf "  start of 1,000 (floor): last first datagram %.2f s, last at rate for good %.2f s, not at rate %d\n",
            f["first_last"], f["at_rate_last"], f["not_at_rate"]
        }' "$WORK/k1000-floor.txt"
      # The buffered floor is filled before its clock starts: when its last
      # stream was at rate for good shows what the machine does later to a
      # sender whose memory cycles as much as sorvend's.
      [ -f "$WORK/k1000-floor-buffered.txt" ] && awk '/^summary:/ {
          for (i = 2; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] }
          printf "  1,000 streams (buffered floor): last at rate for good %.2f s, not at rate %d\n",
            f["at_rate_last"], f["not_at_rate"]
        }' "$WORK/k1000-floor-buffered.txt"
      for SIDE in $SIDES; do
        awk -v side="$(side_label "$SIDE")" -v g="$(pacing_value k100-gstreamer cpu_ms)" \
          -v b="$(pacing_value "k100-batched-$SIDE" cpu_ms)" -v s="$(pacing_value "k1000-batched-$SIDE" cpu_ms)" \
          -v f="$(pacing_value k1000-floor cpu_ms)" -v u="$(pacing_value "k1000-unbatched-$SIDE" cpu_ms)" \
          -v f1="$(pacing_value k100-floor cpu_ms)" 'BEGIN {
            if (g > 0 && b > 0) printf "  K=100%s: GStreamer / batched CPU %.1fx; batched / floor %.2fx\n", side, g / b, b / f1
            if (s > 0 && f > 0) printf "  K=1000%s: batched / floor CPU %.2fx; unbatched / batched %.2fx\n", side, s / f, u / s
          }'
      done
      if [ -n "${PACING_VERBOSE:-}" ]; then
        for run in "$WORK"/k100-*.txt "$WORK"/k1000-*.txt; do
          [ -f "$run" ] && sed "s/^/    $(basename "$run" .txt): /" "$run"
        done
      fi
      rm -f "$WORK"/k100-*.txt "$WORK"/k1000-*.txt "$WORK"/k100-*.load "$WORK"/k1000-*.load
    done
  done
  # Each sender's median over the rounds, figure by figure (the load column
  # is the highest of its runs); with BEFORE, for each K and path, which
  # figures of this build are worse than the older one's, and in how many
  # rounds. Setting BEFORE to this build's own folder shows what noise alone
  # makes of the comparison.
  echo "== pacing: medians of ${ROUNDS:-3} rounds"
  for BUF in $BUFFERS; do
    echo "-- 2 x $BUF byte buffers"
    echo "$PACING_HEADER" | sed 's/  load$/  max load/'
    awk -F'|' -v buf="$BUF" -v NEVER="$NEVER" '
      function median(list,   n, v, i, j, t) {
        n = split(list, v, " ")
        for (i = 1; i <= n; ++i) for (j = i + 1; j <= n; ++j) if (v[j] + 0 < v[i] + 0) { t = v[i]; v[i] = v[j]; v[j] = t }
        return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      }
      $1 == buf {
        if (!($2 in seen)) { seen[$2] = 1; order[++labels] = $2 }
        if (!($3 in round_seen)) { round_seen[$3] = 1; rounds[++round_count] = $3 }
        for (i = 5; i <= 11; ++i) {
          values[$2, i] = values[$2, i] " " $i
          in_round[$2, $3, i] = $i
        }
        if ($4 + 0 > load[$2]) load[$2] = $4 + 0
      }
      END {
        for (l = 1; l <= labels; ++l) {
          label = order[l]
          for (i = 5; i <= 11; ++i) m[label, i] = median(values[label, i])
          j = m[label, 10] < 0 ? "-" : sprintf("%.2f", m[label, 10])
          at_rate = m[label, 11] >= NEVER ? "never" : sprintf("%.2f", m[label, 11])
          printf "  %-27s %8.3f   %6.2f %7.2f %7.2f   %6.2fx %6s   %8s   %7s  %5.1f\n", label, m[label, 5], m[label, 6],
            m[label, 7], m[label, 8], m[label, 9], "", j, at_rate, load[label]
        }
        split("5 7 8 9 10 11", figure, " ")
        split("CPU per stream-second|window p99|window max|largest 10 ms|PCR jitter p99|last at rate", name, "|")
        for (l = 1; l <= labels; ++l) {
          label = order[l]
          if (label !~ / before$/) continue
          after = label
          sub(/ before$/, " after", after)
          if (!(after in seen)) continue
          worse = ""
          for (f = 1; f <= 6; ++f) {
            i = figure[f]
            if (m[after, i] + 0 <= m[label, i] + 0) continue
            # A median moved by noise is worse in about as many rounds as
            # it is better.
            up = down = 0
            for (r = 1; r <= round_count; ++r) {
              if (!((after, rounds[r], i) in in_round) || !((label, rounds[r], i) in in_round)) continue
              d = in_round[after, rounds[r], i] - in_round[label, rounds[r], i]
              if (d > 0) ++up
              if (d < 0) ++down
            }
            worse = worse sprintf("%s%s %s -> %s (higher in %d rounds, lower in %d)", worse == "" ? "" : "; ", name[f],
              m[label, i], m[after, i], up, down)
          }
          prefix = label
          sub(/ before$/, "", prefix)
          printf "  %s, after against before: %s\n", prefix, worse == "" ? "no figure worse" : "worse in " worse
        }
      }' "$WORK/figures.txt"
  done
fi

if [ "$WHAT" = single ] || [ "$WHAT" = all ]; then
  echo "== single: one 4 Mbit/s stream for 15 s, CPU per stream-second"
  HZ=$(getconf CLK_TCK)
  start_sorvend 10
  "$BUILD/rtsp_load" "$PORT" sample 1 "$RATE" 15 "$PID" | grep -i cpu || true
  stop_sorvend
  SINK=$(free_port)
  if command -v gst-launch-1.0 > /dev/null; then
    gst-launch-1.0 -q filesrc location="$WORK/sample.ts" ! tsparse set-timestamps=true alignment=7 ! \
      udpsink host=127.0.0.1 port="$SINK" sync=true > /dev/null 2>&1 &
    NAME="GStreamer (tsparse alignment=7 ! udpsink sync=true)"
  else
    ffmpeg -v error -re -i "$WORK/sample.ts" -c copy -f mpegts "udp://127.0.0.1:$SINK?pkt_size=1316" &
    NAME="ffmpeg -re (GStreamer not installed)"
  fi
  PEER=$!
  sleep 15
  TICKS=$(cpu_ticks "$PEER")
  kill "$PEER" 2>/dev/null; wait "$PEER" 2>/dev/null || true
  awk -v t="$TICKS" -v hz="$HZ" -v n="$NAME" 'BEGIN { printf "%s: CPU per stream-second %.3f ms\n", n, t / hz / 15 * 1000 }'
fi
