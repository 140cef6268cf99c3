#!/usr/bin/env bash
# Builds the package with AddressSanitizer and UndefinedBehaviorSanitizer,
# installs it into a private library and runs the test suite, a fuzz run and
# the gctorture cases against it. Fails on any sanitizer report or when a run
# itself fails.
#
# Usage: bash tools/asan.sh [fuzz calls (default 20000)] [fuzz seed (default 1)]
# Environment:
#   ZEPHOR_CHECK_RUNS the runs to do, e.g. "fuzz fuzz-model" (default: all)
#   ZEPHOR_FUZZ_MODEL_N  calls of the modelling layer's fuzz run
#   ZEPHOR_CHECK_DIR  where the build, the library and the logs go (default: mktemp)
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
FUZZ_N=${1:-20000}
FUZZ_SEED=${2:-1}
WORK=${ZEPHOR_CHECK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zephor-asan.XXXXXX")}
LIB=$WORK/lib
mkdir -p "$LIB" "$WORK/pkg" "$WORK/reports"
rm -f "$WORK"/reports/* 2>/dev/null

CXX=$(R CMD config CXX | awk '{print $1}')
ASAN_RT=$($CXX -print-file-name=libasan.so)
[ -e "$ASAN_RT" ] || { echo "asan: libasan not found ($ASAN_RT)" >&2; exit 2; }

# float-cast-overflow is not part of "undefined" in GCC; it guards every
# double-to-index conversion of bin and tissue numbers.
SAN="-fsanitize=address,undefined,float-cast-overflow -fno-omit-frame-pointer"
cat >"$WORK/Makevars" <<EOF
CXXFLAGS = -g -O1 $SAN
CXX11FLAGS = -g -O1 $SAN
CXX14FLAGS = -g -O1 $SAN
CXX17FLAGS = -g -O1 $SAN
LDFLAGS = $SAN
EOF

# R leaks at exit by design, so leak detection stays off. Every report goes
# to a file of its own under reports/.
export ASAN_OPTIONS="detect_leaks=0:allocator_may_return_null=1:log_path=$WORK/reports/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:log_path=$WORK/reports/ubsan"

tar -C "$ROOT" --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . |
  tar -C "$WORK/pkg" -xf -
echo "asan: building and installing into $LIB"
if ! ZEPHOR_KEEP_DEBUG=1 R_MAKEVARS_USER="$WORK/Makevars" MAKEFLAGS="-j${JOBS:-4}" LD_PRELOAD="$ASAN_RT" \
    R CMD INSTALL --no-test-load --library="$LIB" "$WORK/pkg" >"$WORK/install.log" 2>&1; then
  tail -30 "$WORK/install.log"
  exit 2
fi
grep -q -- "-fsanitize=address" "$WORK/install.log" ||
  { echo "asan: the sanitizer flags did not reach the compiler" >&2; exit 2; }
rm -f "$WORK"/reports/*  # anything the compilers themselves reported



status=0
summaries=()
PATTERN="ERROR: AddressSanitizer|runtime error:|ERROR: LeakSanitizer"
run() {  # name, script
  local name=$1 script=$2 rc
  # ZEPHOR_CHECK_RUNS (names separated by spaces) picks runs; default all.
  case " ${ZEPHOR_CHECK_RUNS:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  echo "asan: running $name"
  R_LIBS="$LIB" LD_PRELOAD="$ASAN_RT" ZEPHOR_FUZZ_MAX_SECONDS=${ZEPHOR_FUZZ_MAX_SECONDS:-20} \
    R --vanilla --slave -f "$script" >"$WORK/$name.out" 2>&1
  rc=$?
  tail -4 "$WORK/$name.out" | sed "s/^/  $name: /"
  # Reports land in reports/ or, for some runtimes, on the console.
  local n
  mkdir -p "$WORK/reports-$name"
  mv "$WORK"/reports/* "$WORK/reports-$name/" 2>/dev/null
  n=$(cat "$WORK/reports-$name"/* "$WORK/$name.out" 2>/dev/null | grep -c -E "$PATTERN")
  if [ "$n" -gt 0 ]; then
    echo "  $name: $n sanitizer reports:"
    cat "$WORK/reports-$name"/* "$WORK/$name.out" 2>/dev/null |
      grep -A3 -E "$PATTERN" | head -40 | sed 's/^/    /'
    status=1
  fi
  summaries+=("$name: exit $rc, $n sanitizer reports")
  [ "$rc" -ne 0 ] && { echo "  $name: the run failed (exit $rc), see $WORK/$name.out"; status=1; }
}

run tests "$ROOT/tools/checked-tests.R"
ZEPHOR_FUZZ_N=$FUZZ_N ZEPHOR_FUZZ_SEED=$FUZZ_SEED ZEPHOR_FUZZ_GC_EVERY=1000 \
  ZEPHOR_FUZZ_TRACE="$WORK/fuzz.trace" run fuzz "$ROOT/tools/checked-fuzz.R"
ZEPHOR_FUZZ_N=${ZEPHOR_FUZZ_MODEL_N:-5000} ZEPHOR_FUZZ_SEED=$FUZZ_SEED \
  ZEPHOR_FUZZ_TRACE="$WORK/fuzz-model.trace" run fuzz-model "$ROOT/tools/fuzz-model.R"
run gctorture "$ROOT/tools/gctorture.R"
export ZEPHOR_INTERRUPT_DELAY=${ZEPHOR_INTERRUPT_DELAY:-3}
run interrupt "$ROOT/tools/interrupt-fit.R"

echo "asan summary:"
printf '  %s\n' "${summaries[@]}"
[ "$status" -eq 0 ] && echo "asan: no sanitizer reports, all runs passed" || echo "asan: FAILED (logs in $WORK)"
exit "$status"
