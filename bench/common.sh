# Shared by the bench scripts, which source it.

# A TCP port of 127.0.0.1 that nothing listens on just now.
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# Waits up to 10 s for a listener on 127.0.0.1:PORT; without one, prints
# the log of WHAT should have opened it and exits.
wait_listening() {  # port log what
  for _ in $(seq 100); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "$3 did not start:" >&2
  cat "$2" >&2
  exit 1
}

# Makes a fresh WORK folder, removed on exit once every process whose id
# the script adds to PIDS has been stopped.
use_work_folder() {
  WORK=$(mktemp -d)
  PIDS=()
  trap stop_all_and_clean EXIT
}
stop_all_and_clean() {
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null || true; done
  rm -rf "$WORK"
}
