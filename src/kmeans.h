// k-means of the start: the Hartigan-Wong algorithm as R's kmeans() runs
// it, so that the clusters it finds from given centres are the same.
#ifndef ZEPHOR_KMEANS_H
#define ZEPHOR_KMEANS_H

#include "zephor.h"

#include <cstdint>
#include <vector>

namespace zephor {

// Scratch of one run: sized for m items and k clusters before the runs.
struct KmeansScratch {
  std::vector<int> ic2, nc, ncp, itran, live;
  std::vector<double> d, an1, an2, c, all;
  void reset(uword m, uword k, uword p);
};

// One run on the m items a (m x p, column-major) from the k centres c0
// (k x p, column-major): cluster receives every item's cluster (1-based),
// and the return value is kmeans()'s ifault: 0 settled, 1 a cluster empty
// after the first assignment (cluster then undefined), 2 iter_max
// iterations without settling, 3 k not within 2..m-1, 4 the quick-transfer
// steps exceeded. total is the sum of the clusters' within sums of
// squares, added in cluster order as sum() adds them; centres (k x p, when
// given) receives the final means of the clusters.
int hartigan_wong(const double* a, uword m, uword p, const double* c0,
                  uword k, int iter_max, int* cluster, double* total,
                  KmeansScratch& s, double* centres = nullptr);

// Whether some cluster is left empty when every item goes to its nearest
// of the centres c0 (the first assignment of a run).
bool kmeans_empty_start(const double* a, uword m, uword p, const double* c0,
                        uword k, KmeansScratch& s);

// The runs from S sets of centres (k x p x S), run r on the items a[r]
// (each m x p), one run per thread: clusters (m x S), totals (S), faults
// (S) and final means (k x p x S).
void kmeans_runs(const double* const* a, uword m, uword p,
                 const double* centres, uword k, uword S, int iter_max,
                 int* clusters, double* totals, int* faults, double* means,
                 int threads);

// The rows of x (m x p, column-major) that unique() keeps: the first of
// every set of equal rows (equal as ==, so 0 and -0 are one value; x
// holds no NaN), in order, as 0-based row numbers.
std::vector<uword> distinct_rows(const double* x, uword m, uword p);

}  // namespace zephor

#endif
