#!/usr/bin/env bash
# The dispatched library on CPUs this machine is not: qemu-user runs the
# tests that take the per-call path choice (rigs of 8192 vertices ask the CPU)
# as a CPU without AVX (Nehalem), as one with AVX2 but no AVX-512 (Haswell),
# and as one with AVX and AVX2 whose OS did not enable XSAVE (Haswell,-xsave:
# no OSXSAVE, so xgetbv itself is an illegal instruction there). TCG stops a program at the first instruction its CPU model lacks
# (SIGILL), so a pass shows that nothing ran that the CPU lacked. Negative
# control: the copies pinned to AVX-512 and to AVX2 must die there, or this
# test could not see a wrong choice. Passing is not enough, since SSE2 runs
# everywhere: the recording copy's test (test_path_taken) must see each CPU
# take its widest path, SSE2 as Nehalem and as Haswell,-xsave, AVX2 as Haswell.
# Usage: dispatch_under_qemu.sh DISPATCHED_TEST PINNED_AVX2_TEST PINNED_AVX512_TEST DISPATCHED_GUARD_TEST PATH_TAKEN_TEST
set -u
dispatched=$1 avx2=$2 avx512=$3 guard=$4 path_taken=$5
qemu=$(command -v qemu-x86_64) || { echo "FAIL: qemu-x86_64 not found (Debian package qemu-user)"; exit 1; }
# The reference comparison on the largest rigs and the overflow stop: both ask
# the CPU (8192 vertices) and compare every output bit with the model.
filter='EvaluateReference.RandomRigsMatchTheModelBitForBit:EvaluateOverflow.*'
status=0
for cpu in Nehalem Haswell; do
  if "$qemu" -cpu "$cpu" "$dispatched" --gtest_filter="$filter" --gtest_brief=1 >/dev/null 2>&1; then
    echo "ok: the dispatched tests pass as $cpu"
  else
    echo "FAIL: the dispatched tests fail as $cpu (rerun: $qemu -cpu $cpu $dispatched --gtest_filter='$filter')"
    status=1
  fi
done
# Without OSXSAVE one evaluate that asks the CPU is enough: the guard-page
# table's 271-vertex rig.
if "$qemu" -cpu Haswell,-xsave "$guard" --gtest_filter=GuardExports.PoseAndEvaluateWriteExactlyTheirOutputs \
  --gtest_brief=1 >/dev/null 2>&1; then
  echo "ok: a 271-vertex evaluate passes as Haswell,-xsave"
else
  echo "FAIL: evaluate fails as Haswell,-xsave (rerun: $qemu -cpu Haswell,-xsave $guard" \
    "--gtest_filter=GuardExports.PoseAndEvaluateWriteExactlyTheirOutputs)"
  status=1
fi
for cpu_path in Nehalem:sse2 Haswell:avx2 Haswell,-xsave:sse2; do
  cpu=${cpu_path%:*} want=${cpu_path#*:}
  if ZRV_EXPECT_WIDEST=$want "$qemu" -cpu "$cpu" "$path_taken" --gtest_brief=1 >/dev/null 2>&1; then
    echo "ok: calls take $want above the thresholds as $cpu"
  else
    echo "FAIL: calls do not take $want above the thresholds as $cpu (rerun: ZRV_EXPECT_WIDEST=$want $qemu -cpu $cpu $path_taken)"
    status=1
  fi
done
# A pinned copy runs its path on the first call, so one small test suffices.
control() {  # CPU BINARY
  "$qemu" -cpu "$1" "$2" --gtest_filter='EvaluateVertex.IdentitySkinningReturnsTheRestPositionAndUnitNormal' \
    >/dev/null 2>&1
  local rc=$?
  if [ "$rc" -eq 132 ]; then
    echo "ok: $(basename "$2") dies with an illegal instruction as $1"
  else
    echo "FAIL: $(basename "$2") as $1 exited $rc, not with an illegal instruction (132)"
    status=1
  fi
}
control Haswell "$avx512"
control Nehalem "$avx2"
exit $status
