#!/usr/bin/env bash
# Runs the test suite, a fuzz run and the gctorture cases under valgrind
# against an installed copy of the package. Fails on any memory error
# (invalid read or write, use of uninitialised values, bad free), on a
# definite leak whose stack passes through the package's own code, or when
# a run itself fails.
#
# Usage: bash tools/valgrind.sh [fuzz calls (default 3000)] [fuzz seed (default 1)]
# Environment:
#   ZEPHOR_LIB        library that already holds an installed ZEPHOR (default:
#                     a copy of the working tree is installed into a temporary one)
#   ZEPHOR_CHECK_RUNS the runs to do, e.g. "fuzz fuzz-model" (default: all)
#   ZEPHOR_FUZZ_MODEL_N  calls of the modelling layer's fuzz run
#   ZEPHOR_CHECK_DIR  where logs and the temporary library go (default: mktemp)
#   VALGRIND_EXTRA    more valgrind options, e.g. --track-origins=yes
set -u

ROOT=$(cd "$(dirname "$0")/.." && pwd)
FUZZ_N=${1:-3000}
FUZZ_SEED=${2:-1}
WORK=${ZEPHOR_CHECK_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/zephor-valgrind.XXXXXX")}
mkdir -p "$WORK"
command -v valgrind >/dev/null || { echo "valgrind: not installed" >&2; exit 2; }

if [ -n "${ZEPHOR_LIB:-}" ]; then
  LIB=$ZEPHOR_LIB
else
  LIB=$WORK/lib
  mkdir -p "$LIB" "$WORK/pkg"
  tar -C "$ROOT" --exclude=.git --exclude='src/*.o' --exclude='src/*.so' -cf - . |
    tar -C "$WORK/pkg" -xf -
  echo "valgrind: installing a copy of the package into $LIB"
  if ! ZEPHOR_KEEP_DEBUG=1 MAKEFLAGS="-j${JOBS:-4}" R CMD INSTALL --no-test-load --library="$LIB" "$WORK/pkg" \
      >"$WORK/install.log" 2>&1; then
    tail -30 "$WORK/install.log"
    exit 2
  fi
fi



# Frames in the package's own sources look like ".../src/fit.cpp:123".
SRC_FRAMES="/src/($(cd "$ROOT/src" && ls *.cpp *.h 2>/dev/null | sed 's/[.]/[.]/g' | paste -sd'|' -)):"
status=0
summaries=()
run() {  # name, script
  local name=$1 script=$2 log=$WORK/vg-$1.log rc
  # ZEPHOR_CHECK_RUNS (names separated by spaces) picks runs; default all.
  case " ${ZEPHOR_CHECK_RUNS:-$name} " in *" $name "*) ;; *) return 0 ;; esac
  echo "valgrind: running $name (log $log)"
  R_LIBS="$LIB" ZEPHOR_FUZZ_CALLS=${ZEPHOR_FUZZ_CALLS:-300} \
    ZEPHOR_FUZZ_MAX_SECONDS=${ZEPHOR_FUZZ_MAX_SECONDS:-120} \
    R -d "valgrind --leak-check=full --show-leak-kinds=definite \
          --errors-for-leak-kinds=none --error-exitcode=99 --num-callers=30 \
          --fullpath-after= --suppressions=$ROOT/tools/valgrind.supp \
          --log-file=$log ${VALGRIND_EXTRA:-}" \
    --vanilla --slave -f "$script" >"$WORK/$name.out" 2>&1
  rc=$?
  tail -4 "$WORK/$name.out" | sed "s/^/  $name: /"
  local errors leaks
  errors=$(grep -h "ERROR SUMMARY" "$log" | tail -1 | sed 's/^==[0-9]*== //')
  leaks=$(grep -h -E "definitely lost:|indirectly lost:|possibly lost:" "$log" |
    sed 's/^==[0-9]*== *//' | paste -sd';' -)
  # Definite-loss records with a frame in the package's library or sources.
  local own
  own=$(awk -v src="$SRC_FRAMES" '
    /are definitely lost in loss record/ { inrec = 1; rec = $0; hit = 0; next }
    inrec && /^==[0-9]+== *$/ { if (hit) print rec; inrec = 0; next }
    inrec { rec = rec "\n" $0; if (index($0, "ZEPHOR.so") || $0 ~ src) hit = 1 }
  ' "$log")
  summaries+=("$name: ${errors:-no ERROR SUMMARY}; ${leaks:-no leaks reported}; exit $rc")
  if [ "$rc" -eq 99 ]; then
    echo "  $name: memory errors, see $log"
    status=1
  elif [ "$rc" -ne 0 ]; then
    echo "  $name: the run failed (exit $rc), see $WORK/$name.out"
    status=1
  fi
  if [ -n "$own" ]; then
    echo "  $name: definite leaks from the package:"
    printf '%s\n' "$own" | sed 's/^/    /'
    status=1
  fi
}

run tests "$ROOT/tools/checked-tests.R"
ZEPHOR_FUZZ_N=$FUZZ_N ZEPHOR_FUZZ_SEED=$FUZZ_SEED ZEPHOR_FUZZ_GC_EVERY=250 \
  ZEPHOR_FUZZ_TRACE="$WORK/fuzz.trace" run fuzz "$ROOT/tools/checked-fuzz.R"
ZEPHOR_FUZZ_N=${ZEPHOR_FUZZ_MODEL_N:-500} ZEPHOR_FUZZ_SEED=$FUZZ_SEED \
  ZEPHOR_FUZZ_TRACE="$WORK/fuzz-model.trace" run fuzz-model "$ROOT/tools/fuzz-model.R"
run gctorture "$ROOT/tools/gctorture.R"
export ZEPHOR_INTERRUPT_DELAY=${ZEPHOR_INTERRUPT_DELAY:-8}
run interrupt "$ROOT/tools/interrupt-fit.R"

echo "valgrind summary:"
printf '  %s\n' "${summaries[@]}"
[ "$status" -eq 0 ] && echo "valgrind: clean" || echo "valgrind: FAILED (logs in $WORK)"
exit "$status"
