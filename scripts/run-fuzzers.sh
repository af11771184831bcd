#!/usr/bin/env bash
# Builds the `fuzz` preset (clang++, libFuzzer, AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each fuzzer for a bounded time, starting from a scratch copy of its seed corpus so that
# the repository's corpus never grows. Fails on the first crash, broken property, leak, timeout
# or excess of memory; the input that did it is left in the scratch folder, whose path is printed.
#
#   scripts/run-fuzzers.sh [SECONDS_EACH] [FUZZER...]
#
# SECONDS_EACH defaults to 60; FUZZER is json_reader, structural_index, provider_reader,
# execution or image_request (all five by default), run side by side (CORVANE_FUZZ_PARALLEL at a
# time, default all). CORVANE_FUZZ_JOBS sets the build's parallelism (default 8).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${1:-60}"
shift || true
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -eq 0 ]; then
  echo "run-fuzzers: the time for each fuzzer is a whole number of seconds, not '$seconds'" >&2
  exit 2
fi
fuzzers=("$@")
if [ ${#fuzzers[@]} -eq 0 ]; then
  fuzzers=(json_reader structural_index provider_reader execution image_request)
fi

# The longest input each fuzzer makes: bodies and documents of a few kilobytes reach every rule.
max_len_of() {
  case "$1" in
    json_reader) echo 4096 ;;
    structural_index) echo 4096 ;;
    provider_reader) echo 4096 ;;
    execution) echo 8192 ;;
    image_request) echo 4096 ;;
    *) echo "run-fuzzers: no fuzzer named '$1'" >&2; return 1 ;;
  esac
}
for fuzzer in "${fuzzers[@]}"; do max_len_of "$fuzzer" > /dev/null; done

cmake --preset fuzz
cmake --build --preset fuzz -j "${CORVANE_FUZZ_JOBS:-8}" \
  --target "${fuzzers[@]/%/_fuzzer}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/corvane-fuzz.XXXXXX")"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"

# One fuzzer's run; its status is the fuzzer's.
run_one() {
  local fuzzer=$1 corpus="$scratch/$1/corpus" artifacts="$scratch/$1/artifacts"
  mkdir -p "$corpus" "$artifacts"
  cp fuzz/corpus/"$fuzzer"/* "$corpus"/
  # The differential fuzzer of the structural index starts from the reader's seeds too.
  if [ "$fuzzer" = structural_index ]; then cp fuzz/corpus/json_reader/* "$corpus"/; fi
  build/fuzz/bin/"$fuzzer"_fuzzer "$corpus" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
    -max_len="$(max_len_of "$fuzzer")" -print_final_stats=1 \
    -artifact_prefix="$artifacts/" > "$scratch/$fuzzer/log" 2>&1
}

# The fuzzers run side by side (each is one process on one core), CORVANE_FUZZ_PARALLEL at a
# time (default: all of them); their reports follow in order once all have ended.
parallel="${CORVANE_FUZZ_PARALLEL:-${#fuzzers[@]}}"
declare -A status
running=()
for fuzzer in "${fuzzers[@]}"; do
  echo "== $fuzzer: ${seconds} s"
  run_one "$fuzzer" &
  running+=("$fuzzer:$!")
  if [ ${#running[@]} -ge "$parallel" ]; then
    entry=${running[0]}; running=("${running[@]:1}")
    if wait "${entry#*:}"; then status[${entry%%:*}]=0; else status[${entry%%:*}]=1; fi
  fi
done
for entry in "${running[@]}"; do
  if wait "${entry#*:}"; then status[${entry%%:*}]=0; else status[${entry%%:*}]=1; fi
done

failed=()
for fuzzer in "${fuzzers[@]}"; do
  echo "== $fuzzer"
  if [ "${status[$fuzzer]}" -ne 0 ]; then
    tail -n 60 "$scratch/$fuzzer/log"
    echo "== $fuzzer FAILED; the input is in $scratch/$fuzzer/artifacts/" >&2
    failed+=("$fuzzer")
  else
    grep -E '^(#[0-9]+[[:space:]]+DONE|stat::number_of_executed_units)' "$scratch/$fuzzer/log" || true
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "== fuzzers that failed: ${failed[*]} (logs and inputs in $scratch)" >&2
  exit 1
fi
rm -rf "$scratch"
echo "== fuzzers passed"
