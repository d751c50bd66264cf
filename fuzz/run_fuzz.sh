#!/usr/bin/env bash
# Run one harness: fuzz/run_fuzz.sh <harness> <seconds> [build dir, default build-fuzz]
# The corpus grows in <build>/corpus/<harness> (started from fuzz/seeds/<harness>), inputs that crash or
# hang go to <build>/artifacts/<harness>/, the log to <build>/logs/<harness>.log. Paths are absolute
# because every harness works inside its own temporary model directory.
set -euo pipefail
h=$1
secs=$2
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${3:-$root/build-fuzz}" && pwd)
case $h in
  ffio|dustopac_1|dustdens|qplus|quantsource|quantsrc) max_len=65536 ;;
  *) max_len=16384 ;;
esac
# The model directory takes a file write per input: keep it in memory where the machine allows.
if [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]]; then export TMPDIR=/dev/shm; fi
mkdir -p "$build/corpus/$h" "$build/artifacts/$h" "$build/logs"
cp -n "$root/fuzz/seeds/$h/"* "$build/corpus/$h/" 2>/dev/null || true
exec "$build/fuzz/fuzz_$h" -max_total_time="$secs" -timeout=10 -max_len="$max_len" -print_final_stats=1 -dict="$root/fuzz/kivor.dict" \
  -artifact_prefix="$build/artifacts/$h/" "$build/corpus/$h" >"$build/logs/$h.log" 2>&1
