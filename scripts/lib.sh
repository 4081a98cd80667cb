# Shared by scripts/test and scripts/demo: installs what is missing and builds.
set -euo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# Builds and test runs use every core unless JOBS asks for fewer.
JOBS=${JOBS:-$(nproc)}
if ! [[ $JOBS =~ ^[1-9][0-9]*$ ]]; then
  echo "$(basename "$0"): JOBS must be a whole number of 1 or more, not '$JOBS'" >&2
  exit 2
fi

PACKAGES=(g++ cmake ninja-build libssl-dev libgtest-dev libgmock-dev ffmpeg curl openssl gstreamer1.0-tools
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad)

# What a libFuzzer build needs besides: clang and its fuzzer runtime, which
# clang only recommends.
FUZZ_PACKAGES=(clang libclang-rt-dev)

# Seconds to wait for another apt or dpkg (an upgrade run at boot, another
# script) to let go of the locks an installation needs.
APT_LOCK_WAIT=${APT_LOCK_WAIT:-600}
if ! [[ $APT_LOCK_WAIT =~ ^[0-9]+$ ]]; then
  echo "$(basename "$0"): APT_LOCK_WAIT must be a whole number of seconds, not '$APT_LOCK_WAIT'" >&2
  exit 2
fi

# install_missing [PACKAGE...]: PACKAGES and those named.
install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local since=$SECONDS
  apt_get "$since" update -qq
  apt_get "$since" install -y -qq --no-install-recommends "${missing[@]}"
}

# apt_get SINCE ARG...: apt-get ARG... as root. apt tries its locks once and
# fails at once when another apt or dpkg holds one; this tries again every
# few seconds while that is the reason, until APT_LOCK_WAIT seconds after
# SINCE, and says once what it waits for.
apt_get() {
  local since=$1 errors status held said=""
  shift
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  errors=$(mktemp)
  while :; do
    status=0
    # apt's messages in English, so that a lock it could not get is told.
    $sudo env LC_ALL=C DEBIAN_FRONTEND=noninteractive apt-get "$@" 2>"$errors" || status=$?
    # "E: Could not get lock /var/lib/dpkg/lock-frontend. It is held by process 1234 (apt-get)"
    held=$(sed -n 's/^E: Could not get lock //p' "$errors" | head -n 1 | sed 's/\. It is held by /, held by /; s/\.$//')
    if [ "$status" -eq 0 ] || [ -z "$held" ]; then
      cat "$errors" >&2
      rm -f "$errors"
      return "$status"
    fi
    if [ $((SECONDS - since)) -ge "$APT_LOCK_WAIT" ]; then
      rm -f "$errors"
      echo "$(basename "$0"): gave up after waiting $((SECONDS - since)) s for another package manager to finish" \
        "($held). Run again once it has, or set APT_LOCK_WAIT to wait longer." >&2
      return 1
    fi
    if [ -z "$said" ]; then
      echo "Waiting for another package manager to finish ($held):" \
        "trying again every 5 s for up to $((APT_LOCK_WAIT - (SECONDS - since))) s"
      said=yes
    fi
    sleep 5
  done
}

# build_dir DEFAULT: BUILD_DIR, or DEFAULT, as an absolute path, which
# stays right once a script has changed directory.
build_dir() { realpath -m "${BUILD_DIR:-$1}"; }

# build DIR BUILD_TYPE [cmake options...]; BUILD_TARGETS, when set, names
# the only targets built (default: all of them).
build() {
  local dir=$1 type=$2
  shift 2
  cmake -S "$ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="$type" "$@" >/dev/null
  local targets=()
  [ -z "${BUILD_TARGETS:-}" ] || read -r -a targets <<<"$BUILD_TARGETS"
  cmake --build "$dir" -j "$JOBS" ${targets[@]+--target "${targets[@]}"}
}

# fuzz_build DIR BUILD_TYPE [cmake options...]: as build, with clang, the fuzz
# targets as libFuzzer programs under AddressSanitizer and
# UndefinedBehaviorSanitizer, and no tests.
fuzz_build() {
  local dir=$1 type=$2
  shift 2
  CC=clang CXX=clang++ build "$dir" "$type" -DSORVEND_FUZZ=ON -DSORVEND_TESTS=OFF -DSORVEND_WERROR=ON "$@"
}

# print_figures JUNIT: from ctest's JUnit file (written with
# --test-output-size-passed, so that it keeps passed tests' whole output),
# what the passed tests printed besides GoogleTest's own
# lines (the figures measured on this machine: times, gaps, rates), test by
# test; a failed test's output is printed with its failure.
print_figures() {
  [ -f "$1" ] || return 0
  echo "Figures the passed tests printed:"
  awk '
    function unescape(s) {
      gsub(/&lt;/, "<", s); gsub(/&gt;/, ">", s); gsub(/&quot;/, "\"", s); gsub(/&apos;/, "\047", s)
      gsub(/&amp;/, "\\&", s)
      return s
    }
    /<testcase name="/ {
      name = $0
      sub(/.*<testcase name="/, "", name)
      sub(/".*/, "", name)
      sub(/  # .*/, "", name)
      passed = $0 !~ /status="fail"/
      named = 0
      next
    }
    {
      line = $0
      if (sub(/.*<system-out>/, "", line)) inside = 1
      if (!inside) next
      if (sub(/<\/system-out>.*/, "", line)) inside = 0
      if (!passed || line ~ /^$/ || line ~ /^\[(=+|-+| *(RUN|OK|PASSED|FAILED|SKIPPED) *)\]/ ||
          line ~ /^(Running main\(\) from|Note: Google Test filter)/) next
      if (!named) { print "  " unescape(name); named = 1 }
      print "    " unescape(line)
    }
  ' "$1"
}
