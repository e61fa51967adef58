#!/bin/sh
# Builds with AddressSanitizer and UndefinedBehaviorSanitizer into
# build-sanitize/ and runs there the tests of the code that handles raw bytes,
# buffers and lifetimes: the decoder and parsers, the router and its streams,
# the backend calls under faults, file transfers, the JSON forms, the key
# reader, the URL checks, the metric text, the import, look-ups made a few at
# a time and the metrics streams' re-check. SANITIZE_TESTS
# names other test programs ("all": every one).
set -eu
cd "$(dirname "$0")/.."
scripts/install-deps.sh
tests="${SANITIZE_TESTS:-wire_test parsers_test router_test streams_test faults_test files_test import_test
  service_instances_test ssh_keys_test data_sources_test device_tunnel_test file_groups_test metrics_streams_test}"
# The generated protocol code is not instrumented, so it is the main build's
# (built there when missing) rather than compiled a second time.
[ -f build/build.ninja ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-Release}" >/dev/null
cmake --build build --target zorvan_proto_gen
# -O1 and line tables only: enough for ASan stacks, and much cheaper to build.
cmake -S . -B build-sanitize -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZORVAN_SANITIZE=ON \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" -DZORVAN_PROTO_FROM="$PWD/build" >/dev/null
if [ "$tests" = all ]; then
  cmake --build build-sanitize -j"$(nproc)"
else
  cmake --build build-sanitize -j"$(nproc)" --target $tests
fi
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}" \
LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/tests/lsan.supp}" \
UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}" \
  ctest --test-dir build-sanitize --output-on-failure -j"$(nproc)" -E '_NOT_BUILT$' "$@"
