/* Multi-core floors for the thread-scaling benchmark: what the stages must
   at least do with memory, on the same number of threads. Built by
   bench/threads.R with R CMD SHLIB; not part of the package. */
#include <R.h>
#include <Rinternals.h>
#ifdef _OPENMP
#include <omp.h>
#endif

/* Reads every double of the vectors in `reads` and writes every double of
   the vectors in `writes` (in place), items split over the threads. */
SEXP zb_stream(SEXP reads, SEXP writes, SEXP threads_) {
  int threads = asInteger(threads_);
  double total = 0.0;
  for (R_xlen_t v = 0; v < XLENGTH(reads); ++v) {
    const double* x = REAL(VECTOR_ELT(reads, v));
    R_xlen_t n = XLENGTH(VECTOR_ELT(reads, v));
    double s = 0.0;
#pragma omp parallel for num_threads(threads) reduction(+ : s) schedule(static)
    for (R_xlen_t i = 0; i < n; ++i) s += x[i];
    total += s;
  }
  for (R_xlen_t v = 0; v < XLENGTH(writes); ++v) {
    double* x = REAL(VECTOR_ELT(writes, v));
    R_xlen_t n = XLENGTH(VECTOR_ELT(writes, v));
#pragma omp parallel for num_threads(threads) schedule(static)
    for (R_xlen_t i = 0; i < n; ++i) x[i] = 1.0;
  }
  return ScalarReal(total);
}

/* A fresh R double vector of n entries, first touched by the threads. */
SEXP zb_touch(SEXP n_, SEXP threads_) {
  R_xlen_t n = (R_xlen_t)asReal(n_);
  int threads = asInteger(threads_);
  SEXP out = PROTECT(allocVector(REALSXP, n));
  double* x = REAL(out);
#pragma omp parallel for num_threads(threads) schedule(static)
  for (R_xlen_t i = 0; i < n; ++i) x[i] = 0.0;
  UNPROTECT(1);
  return out;
}
