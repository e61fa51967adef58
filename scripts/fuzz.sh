#!/bin/sh
# Builds the libFuzzer targets of fuzz/ with clang-16 and runs each for the
# given number of seconds (default 30), all at once; fails when any of them
# finds a crash, a leak, a time-out or a broken check.
#   scripts/fuzz.sh [seconds] [name...]     e.g. scripts/fuzz.sh 60 wire
# Seeds: fuzz/corpus/<name>/ (read only). What a run learns is kept in
# build/clang-fuzz/corpus/<name>/; a failing input is written to
# build/clang-fuzz/artifacts/<name>/ and its log to build/clang-fuzz/logs/.
set -eu
cd "$(dirname "$0")/.."
seconds="${1:-30}"
[ $# -gt 0 ] && shift

missing=$(for p in clang-16 libclang-rt-16-dev lld-16; do
  dpkg-query -W -f='${Status}\n' "$p" 2>/dev/null | grep -q 'install ok installed' || echo "$p"; done)
if [ -n "$missing" ]; then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
fi
scripts/install-deps.sh

# The fuzzers link the protocol library of the main build.
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build build --target zorvan_proto

out=build/clang-fuzz
cmake -S fuzz -B "$out" -G Ninja -DCMAKE_CXX_COMPILER=clang++-16 -DMAIN_BUILD="$PWD/build" >/dev/null
cmake --build "$out" -j"$(nproc)"

# Readable stacks in the logs, from whichever llvm-symbolizer there is.
for s in /usr/lib/llvm-16/bin/llvm-symbolizer "$(command -v llvm-symbolizer || true)"; do
  [ -x "$s" ] && { export ASAN_SYMBOLIZER_PATH="$s"; break; }
done
export UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"

names="$*"
[ -n "$names" ] || names=$(for f in fuzz/*_fuzz.cpp; do basename "$f" _fuzz.cpp; done)
mkdir -p "$out/logs"
pids=""
for name in $names; do
  mkdir -p "$out/corpus/$name" "$out/artifacts/$name" "fuzz/corpus/$name"
  dict=""
  [ -f "fuzz/$name.dict" ] && dict="-dict=fuzz/$name.dict"
  "$out/${name}_fuzz" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 $dict \
    -artifact_prefix="$out/artifacts/$name/" "$out/corpus/$name" "fuzz/corpus/$name" \
    >"$out/logs/$name.log" 2>&1 &
  pids="$pids $name:$!"
done

failed=""
for entry in $pids; do
  name=${entry%%:*}
  if wait "${entry#*:}"; then
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$out/logs/$name.log")
    cov=$(grep -o 'cov: [0-9]*' "$out/logs/$name.log" | tail -n 1)
    echo "fuzz $name: ok, ${runs:-?} runs, ${cov:-cov: ?}"
  else
    echo "fuzz $name: FAILED (log: $out/logs/$name.log)"
    grep -E '^(==[0-9]+==ERROR|SUMMARY|artifact_prefix|Test unit written)' "$out/logs/$name.log" || tail -n 30 "$out/logs/$name.log"
    failed="$failed $name"
  fi
done
[ -z "$failed" ]
