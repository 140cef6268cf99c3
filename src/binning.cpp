// Bin numbers of items on the grid that R chose: the 0-based bin of every
// item in every feature group, as bin_features() defines it (findInterval()
// on every axis with the edge bins closed and values outside the grid in the
// edge bins; within a group the first feature varies fastest).
#include "zephor.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zephor {

void bin_items(const arma::mat& x, const std::vector<std::vector<double>>& breaks,
               const std::vector<std::vector<uword>>& groups, double* out,
               int threads) {
  const uword n = x.n_rows, G = groups.size();
  const uword n_blocks = (n + item_block - 1) / item_block;
  double work = 0;
  for (const std::vector<uword>& cols : groups) work += 8.0 * cols.size();
  const int t = threads_for(work * n, threads);
  WorkPoller poller;
  const uword chunk = std::max<uword>(
      uword(4.0e6 * t / std::max(work * item_block, 1.0)), 4 * uword(t));
  for (uword b0 = 0; b0 < n_blocks; b0 += chunk) {
    const uword b1 = std::min(n_blocks, b0 + chunk);
    for_blocks(b0, b1, t, [&](size_t blk, int) {
      const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
      for (uword g = 0; g < G; ++g) {
        double* col = out + size_t(g) * n;
        std::fill(col + i0, col + i1, 0.0);
        double stride = 1;
        for (uword f : groups[g]) {
          const std::vector<double>& br = breaks[f];
          const double* v = br.data();
          const size_t last = br.size() - 1;  // the number of bins
          const double* xf = x.colptr(f);
          for (uword i = i0; i < i1; ++i) {
            // Breaks at or below the value, kept between 1 and the bins.
            size_t k = std::upper_bound(v, v + br.size(), xf[i]) - v;
            k = std::min(std::max<size_t>(k, 1), last);
            col[i] = col[i] + stride * double(k - 1);
          }
          stride = stride * double(last);
        }
      }
    });
    poller.add(work * item_block * (b1 - b0));
  }
}

}  // namespace zephor

namespace zephor {

void BlockRanges::take(size_t blk, uword f, const double* col, uword i0,
                       uword i1) {
  double a = col[i0], b = col[i0];
  bool any = false;
  for (uword i = i0; i < i1; ++i) {
    const double v = col[i];
    any |= !std::isfinite(v);
    a = v < a ? v : a;
    b = v > b ? v : b;
  }
  lo[size_t(blk) * p + f] = a;
  hi[size_t(blk) * p + f] = b;
  bad[size_t(blk) * p + f] = any;
}

void BlockRanges::combine(uword n, double* out) const {
  for (uword f = 0; f < p; ++f) {
    double a = std::numeric_limits<double>::infinity(), b = -a;
    bool any = n == 0;
    for (uword blk = 0; blk < n_blocks; ++blk) {
      any = any || bad[size_t(blk) * p + f];
      a = std::min(a, lo[size_t(blk) * p + f]);
      b = std::max(b, hi[size_t(blk) * p + f]);
    }
    out[2 * f] = any ? NA_REAL : a;
    out[2 * f + 1] = any ? NA_REAL : b;
  }
}

// Smallest and largest value of every column of x (NaN for a column with a
// value that is not finite), columns split into blocks of items.
void column_ranges(const arma::mat& x, double* out, int threads,
                   const std::function<void()>& beside) {
  const uword n = x.n_rows, p = x.n_cols;
  BlockRanges r(n, p);
  const int t = threads_for(double(n) * p, threads);
  bool done = !beside;  // read and written by the calling thread only
  for_blocks(0, r.n_blocks, t, [&](size_t blk, int worker) {
    if (worker == 0 && !done) {
      done = true;
      beside();
    }
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    for (uword f = 0; f < p; ++f) r.take(blk, f, x.colptr(f), i0, i1);
  });
  if (!done) beside();
  r.combine(n, out);
}

}  // namespace zephor
