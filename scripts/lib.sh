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

# install_missing [PACKAGE...]: PACKAGES and those named.
install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}" "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo=sudo
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
