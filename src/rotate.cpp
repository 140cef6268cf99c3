// Items onto the axes of a rotated fit: standardise every feature, one
// product with the loadings (already divided by the axes' scales), minus
// the axes' centres, rounded like a standardised value. One pass over the
// items, a block at a time, so that no standardised copy of them is made.
#include "zephor.h"
#include "start.h"
#include "threads.h"

#include <algorithm>
#include <vector>

namespace zephor {

void rotate_items(const arma::mat& x, const double* centre,
                  const double* scale, const double* w, const double* shift,
                  uword q, double* out, int threads) {
  const uword n = x.n_rows, p = x.n_cols;
  const int t = threads_for((2.0 * q + 4.0) * n * p, threads);
  for_blocks(0, (n + item_block - 1) / item_block, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    const uword m = i1 - i0;
    // The block's standardised features, then each axis as a sum over the
    // features in feature order (the same order for every item and thread
    // count, so the same bits).
    std::vector<double> z(size_t(m) * p);
    for (uword f = 0; f < p; ++f) {
      const double* xf = x.colptr(f) + i0;
      double* zf = z.data() + size_t(f) * m;
      for (uword i = 0; i < m; ++i)
        zf[i] = standardised(xf[i], centre[f], scale[f]);
    }
    std::vector<double> acc(m);
    for (uword j = 0; j < q; ++j) {
      std::fill(acc.begin(), acc.end(), 0.0);
      for (uword f = 0; f < p; ++f) {
        const double wf = w[size_t(j) * p + f];
        const double* zf = z.data() + size_t(f) * m;
        for (uword i = 0; i < m; ++i) acc[i] += zf[i] * wf;
      }
      double* yj = out + size_t(j) * n + i0;
      for (uword i = 0; i < m; ++i) yj[i] = round10(acc[i] - shift[j]);
    }
  });
}

}  // namespace zephor
