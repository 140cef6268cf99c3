// The items outside the model loop: standardising (centre, scale and the
// rounding that makes the result independent of the units),
// binning standardised items without a standardised copy of them, the
// Gaussian-mixture start (its EM on a subsample and its posterior over all
// items), and the memberships and classes of the result.
#include "zephor.h"
#include "start.h"
#include "kmeans.h"
#include "threads.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(ZEPHOR_AVX2)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <stdexcept>
#include <type_traits>
#include <vector>

namespace zephor {

namespace {

// Items of one block of the mixture's loops: small, because the EM runs on
// a few thousand items and its blocks are the unit of its threads.
constexpr uword mix_block = 256;

// Well beyond what rounding to 1e-10 can move a value.
constexpr double margin = 1e-9;

uword blocks_of(uword n, uword block) { return (n + block - 1) / block; }

}  // namespace

#if defined(__GNUC__)
typedef double wide4 __attribute__((vector_size(32), aligned(8)));
typedef decltype(wide4{} < wide4{}) mask4;
typedef int int4 __attribute__((vector_size(16), aligned(4)));

namespace {

// All four lanes v, as written: 0 + v would turn -0 into +0 (a centre or
// scale of -0 then gave other bits than the scalar path).
__attribute__((always_inline)) inline wide4 splat(double v) {
  return wide4{v, v, v, v};
}

// floor(x) of 0 <= x < 2^51, exactly: adding 2^52 rounds x to a whole
// number (the compiler keeps the sum and difference as written).
__attribute__((always_inline)) inline wide4 floor_small(wide4 x) {
  const wide4 big = splat(4503599627370496.0);
  const wide4 t = (x + big) - big;
  return t > x ? t - splat(1.0) : t;
}

// round10() of four values, without its branch and integer conversion: the
// same operations on the same values, so the same bits. Lanes outside its
// range (and NaN) compute garbage that the last line discards.
__attribute__((always_inline)) inline wide4 round10_lanes(wide4 v) {
  const wide4 zero = wide4{};
  const wide4 a = v < zero ? -v : v;
  const wide4 x10 = splat(1e10) * a;
  const wide4 i10 = floor_small(x10);
  const wide4 c10 = i10 == x10 ? i10 : i10 + splat(1.0);
  const wide4 down = i10 / splat(1e10), up = c10 / splat(1e10);
  const wide4 d_up = up - a, d_down = a - down;
  const wide4 half = splat(0.5) * i10;  // exact: i10 is a whole number
  const mask4 even = floor_small(half) == half;
  const mask4 pick_down = (d_down < d_up) | ((d_down == d_up) & even);
  const wide4 r = pick_down ? down : up;
  const wide4 signed_r = v < zero ? -r : r;
  return (a < splat(131072.0)) & (v != zero) ? signed_r : v;
}

// The breaks below and above the guessed bins k (1-based) of four items.
__attribute__((always_inline)) inline void breaks_around(const double* v,
                                                         int4 k, wide4& below,
                                                         wide4& above) {
  below = wide4{v[k[0] - 1], v[k[1] - 1], v[k[2] - 1], v[k[3] - 1]};
  above = wide4{v[k[0]], v[k[1]], v[k[2]], v[k[3]]};
}

// Four items' parts of their group's bins: col[i] += stride * (k - 1).
__attribute__((always_inline)) inline void add_bin_parts(int* col, int4 k,
                                                         wide4 stride) {
  const int4 part = __builtin_convertvector(
      stride * __builtin_convertvector(k - 1, wide4), int4);
  int4 cur;
  __builtin_memcpy(&cur, col, sizeof cur);
  cur = cur + part;
  __builtin_memcpy(col, &cur, sizeof cur);
}

}  // namespace
#endif

ZEPHOR_WIDE
void standardise_run(const double* __restrict x, double centre, double scale,
                     double* __restrict z, uword n) {
  uword i = 0;
#if defined(__GNUC__)
  const wide4 c = splat(centre), s = splat(scale);
  for (; i + 4 <= n; i += 4) {
    wide4 v;
    __builtin_memcpy(&v, x + i, sizeof v);
    v = round10_lanes((v - c) / s);
    __builtin_memcpy(z + i, &v, sizeof v);
  }
#endif
  for (; i < n; ++i) z[i] = standardised(x[i], centre, scale);
}

ZEPHOR_WIDE
void round10_run(double* __restrict y, double offset, uword n) {
  uword i = 0;
#if defined(__GNUC__)
  const wide4 o = splat(offset);
  for (; i + 4 <= n; i += 4) {
    wide4 v;
    __builtin_memcpy(&v, y + i, sizeof v);
    v = round10_lanes(v - o);
    __builtin_memcpy(y + i, &v, sizeof v);
  }
#endif
  for (; i < n; ++i) y[i] = round10(y[i] - offset);
}

void standardise(const arma::mat& x, const double* centre, const double* scale,
                 double* out, int threads) {
  const uword n = x.n_rows, p = x.n_cols;
  const int t = threads_for(4.0 * n * p, threads);
  for_blocks(0, blocks_of(n, item_block), t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    for (uword f = 0; f < p; ++f) {
      standardise_run(x.colptr(f) + i0, centre[f], scale[f],
                      out + size_t(f) * n + i0, i1 - i0);
    }
  });
}

namespace {

// The order statistics at the (0-based, non-decreasing) positions pos[a..b) of
// v, all within [lo, hi): the middle one first, then those below it within
// the values below it and those above within the values above, so that
// every selection searches a part only. One at the edge of its part is
// that part's smallest or largest value.
void select_positions(double* v, uword lo, uword hi, const uword* pos,
                      uword a, uword b, double* out) {
  while (a < b) {
    const uword j = a + (b - a) / 2, k = pos[j];
    if (k == lo) {
      std::iter_swap(v + lo, std::min_element(v + lo, v + hi));
    } else if (k + 1 == hi) {
      std::iter_swap(v + k, std::max_element(v + lo, v + hi));
    } else {
      std::nth_element(v + lo, v + k, v + hi);
    }
    // Positions given twice take the one value.
    uword ja = j, jb = j + 1;
    while (ja > a && pos[ja - 1] == k) --ja;
    while (jb < b && pos[jb] == k) ++jb;
    for (uword i = ja; i < jb; ++i) out[i] = v[k];
    select_positions(v, lo, k, pos, a, ja, out);
    lo = k + 1;
    a = jb;
  }
}

}  // namespace

void order_statistics(const arma::mat& x, const std::vector<uword>& pos,
                      double* out, int threads) {
  const uword n = x.n_rows, p = x.n_cols, m = pos.size();
  // A selection over n values takes about 20 ns a value (its partitions
  // branch on the data): counted at that cost, every column of 1e5 items
  // gets its own thread.
  const int t = threads_for(24.0 * n * p, std::min<int>(threads, int(p)));
  // Uninitialised: zeroing every worker's copy on this thread took longer
  // than the selections.
  std::vector<Scratch<double>> buf(std::max(t, 1));
  for (auto& b : buf) b.reset(n);
  std::vector<uword> at(m);
  for (uword j = 0; j < m; ++j) at[j] = pos[j] - 1;
  for_blocks(0, p, t, [&](size_t f, int w) {
    double* v = buf[w].data();
    std::copy(x.colptr(f), x.colptr(f) + n, v);
    select_positions(v, 0, n, at.data(), 0, m, out + size_t(f) * m);
  });
}

namespace {

// The axes of the nb items from i0 into y (axis j at y + j * stride), with z
// room for their standardised features (features x nb). Unrounded, y holds
// every axis's sum less its offset, the value that round10() then rounds.
void rotate_block(const arma::mat& x, const double* centre,
                  const double* scale, const arma::mat& loadings,
                  const double* offset, uword i0, uword nb, double* z,
                  double* y, size_t stride, bool rounded = true) {
  const uword p = x.n_cols, a = loadings.n_cols;
  for (uword f = 0; f < p; ++f) {
    const double* xf = x.colptr(f) + i0;
    double* zf = z + size_t(f) * nb;
    if (centre != nullptr) {
      standardise_run(xf, centre[f], scale[f], zf, nb);
    } else {
      std::copy(xf, xf + nb, zf);
    }
  }
  // Every axis summed over the features in feature order from 0, as the
  // matrix product adds them.
  for (uword j = 0; j < a; ++j) {
    double* yj = y + j * stride;
    std::fill(yj, yj + nb, 0.0);
    for (uword f = 0; f < p; ++f) {
      const double l = loadings(f, j);
      const double* zf = z + size_t(f) * nb;
      ZEPHOR_SIMD
      for (uword i = 0; i < nb; ++i) yj[i] = yj[i] + l * zf[i];
    }
    if (rounded) {
      round10_run(yj, offset[j], nb);
    } else {
      const double o = offset[j];
      ZEPHOR_SIMD
      for (uword i = 0; i < nb; ++i) yj[i] = yj[i] - o;
    }
  }
}

}  // namespace

void rotate_items(const arma::mat& x, const double* centre, const double* scale,
                  const arma::mat& loadings, const double* offset, double* out,
                  int threads, BlockRanges* ranges) {
  const uword n = x.n_rows, p = x.n_cols, a = loadings.n_cols;
  const int t = threads_for(2.0 * n * p * (a + 2), threads);
  // Without out, a block's axes stay in the worker's own room: only their
  // ranges leave it.
  const size_t room = out == nullptr ? size_t(a) * item_block : 0;
  std::vector<std::vector<double>> zb(
      std::max(t, 1), std::vector<double>(size_t(p) * item_block + room));
  for_blocks(0, blocks_of(n, item_block), t, [&](size_t blk, int w) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    const uword nb = i1 - i0;
    double* z = zb[w].data();
    double* y = out != nullptr ? out + i0 : z + size_t(p) * item_block;
    const size_t stride = out != nullptr ? size_t(n) : size_t(nb);
    rotate_block(x, centre, scale, loadings, offset, i0, nb, z, y, stride);
    if (ranges != nullptr)
      for (uword j = 0; j < a; ++j) ranges->take(blk, j, y + j * stride, 0, nb);
  });
}

namespace {

// The bin (1-based, as upper_bound finds it among the breaks v) of the
// standardised value u: rounded, then the breaks at or below it, kept
// between 1 and the bins (as bin_features() bins); outside says whether
// the rounded value lies beyond the breaks.
inline size_t exact_bin(double u, const double* v, size_t n_breaks,
                        bool& outside) {
  const size_t last = n_breaks - 1;
  const double z = round10(u);
  outside = (z < v[0]) | (z > v[last]);
  size_t k = std::upper_bound(v, v + n_breaks, z) - v;
  return std::min(std::max<size_t>(k, 1), last);
}

// One feature's part of the bins of nb items: col[i] += stride * (bin - 1)
// and off[i] set where the item is beyond the breaks; returns the number
// of such items. Rounding moves a value by at most 5e-11, so a value
// farther than margin from the breaks around it needs no rounding: its bin
// is the one of its regular-grid guess. Others take the exact way. Four
// items at a time in vector registers, with the operations of the scalar
// tail, so the same bins.
ZEPHOR_WIDE
double bin_feature_run(const double* __restrict xf, uword nb, double c,
                       double s, const double* __restrict v, size_t n_breaks,
                       double stride, int* __restrict col,
                       unsigned char* __restrict off) {
  const size_t last = n_breaks - 1;  // the number of bins
  const double lo = v[0], hi = v[last];
  const double inv_width = double(last) / (hi - lo);
  double out_of_grid = 0;
  auto scalar = [&](uword i) {
    const double u = (xf[i] - c) / s;
    const double g = (u - lo) * inv_width;
    size_t k = 0;
    if (g >= 0.5 && g < double(last) - 0.5) {
      k = size_t(g) + 1;
      if (!(u - v[k - 1] > margin && v[k] - u > margin)) k = 0;
    }
    if (k == 0) {
      bool outside;
      k = exact_bin(u, v, n_breaks, outside);
      out_of_grid += outside;
      off[i] |= outside;
    }
    // Every part is below the group's bins, which fit an int.
    col[i] = col[i] + int(stride * double(k - 1));
  };
  uword i = 0;
#if defined(__GNUC__)
  // The guess multiplies by 1 / s instead of dividing: that moves u by at
  // most 4e-16 |u|, under 5e-11 on a grid within 1e5 of 0, so that a value
  // farther than margin from its breaks still has the exact way's bin.
  // Others, and grids farther out, take the scalar way's division.
  const bool near = std::fabs(lo) <= 1e5 && std::fabs(hi) <= 1e5;
  const wide4 cv = splat(c), rv = splat(near ? 1.0 / s : 0.0), lov = splat(lo);
  const wide4 iw = splat(inv_width), strv = splat(stride);
  const wide4 top = splat(near ? double(last) - 0.5 : -1.0), low = splat(0.5);
  const wide4 mv = splat(margin);
  for (; i + 4 <= nb; i += 4) {
    wide4 x4;
    __builtin_memcpy(&x4, xf + i, sizeof x4);
    const wide4 u = (x4 - cv) * rv;
    const wide4 g = (u - lov) * iw;
    const mask4 in = (g >= low) & (g < top);
    // Lanes off the guess's range read bin 1's breaks, then fail below.
    const int4 k = __builtin_convertvector(in ? g : low, int4) + 1;
    wide4 below, above;
    breaks_around(v, k, below, above);
    const mask4 ok = in & (u - below > mv) & (above - u > mv);
    if (ok[0] & ok[1] & ok[2] & ok[3]) {
      add_bin_parts(col + i, k, strv);
    } else {
      for (uword j = i; j < i + 4; ++j) scalar(j);
    }
  }
#endif
  for (; i < nb; ++i) scalar(i);
  return out_of_grid;
}

// bin_feature_run() for the values round10(t[i]) of an axis, without
// rounding them where it cannot matter. Rounding moves a value by at most
// about 5e-11 (plus its last bits), and the division by s taken as a
// product with 1 / s by a few last bits more: a value whose standardised
// guess lies farther than the margin plus those moves from the breaks
// around it has the bin of the guess, which is then the bin of the exact
// way (inside the grid, by more than bin_feature_run's own margin). Any
// other value takes the exact way itself, as bin_feature_run takes it.
ZEPHOR_WIDE
double bin_axis_run(const double* __restrict t, uword nb, double c, double s,
                    const double* __restrict v, size_t n_breaks, double stride,
                    int* __restrict col, unsigned char* __restrict off) {
  const size_t last = n_breaks - 1;
  const double lo = v[0], hi = v[last];
  const double inv_width = double(last) / (hi - lo);
  const double inv_s = 1.0 / s, slack = std::fabs(inv_s);
  // Beyond these the last bits of the guess are no longer small next to
  // the margin.
  constexpr double big = 1e5;
  double out_of_grid = 0;
  auto exact = [&](uword i) {
    const double y = round10(t[i]);
    out_of_grid += bin_feature_run(&y, 1, c, s, v, n_breaks, stride, col + i,
                                   off + i);
  };
  auto scalar = [&](uword i) {
    const double ti = t[i], u = (ti - c) * inv_s;
    const double g = (u - lo) * inv_width;
    if (g >= 0 && g < double(last) && std::fabs(ti) < big &&
        std::fabs(u) < big) {
      const size_t k = size_t(g) + 1;
      const double m = margin + (1e-10 + 1e-14 * (std::fabs(ti) + std::fabs(c))) *
                                    slack + 1e-14 * std::fabs(u);
      if (u - v[k - 1] > m && v[k] - u > m) {
        col[i] = col[i] + int(stride * double(k - 1));
        return;
      }
    }
    exact(i);
  };
  uword i = 0;
#if defined(__GNUC__)
  const wide4 cv = splat(c), isv = splat(inv_s), lov = splat(lo);
  const wide4 iw = splat(inv_width), strv = splat(stride);
  const wide4 top = splat(double(last)), zero = wide4{}, bigv = splat(big);
  const wide4 mv = splat(margin), sl = splat(slack), ac = splat(std::fabs(c));
  const wide4 e10 = splat(1e-10), e14 = splat(1e-14), half = splat(0.5);
  for (; i + 4 <= nb; i += 4) {
    wide4 t4;
    __builtin_memcpy(&t4, t + i, sizeof t4);
    const wide4 u = (t4 - cv) * isv;
    const wide4 g = (u - lov) * iw;
    const wide4 at = t4 < zero ? -t4 : t4, au = u < zero ? -u : u;
    const mask4 in = (g >= zero) & (g < top) & (at < bigv) & (au < bigv);
    // Lanes off the guess's range read bin 1's breaks, then fail below.
    const int4 k = __builtin_convertvector(in ? g : half, int4) + 1;
    wide4 below, above;
    breaks_around(v, k, below, above);
    const wide4 m = mv + (e10 + e14 * (at + ac)) * sl + e14 * au;
    const mask4 ok = in & (u - below > m) & (above - u > m);
    if (ok[0] & ok[1] & ok[2] & ok[3]) {
      add_bin_parts(col + i, k, strv);
    } else {
      for (uword j = i; j < i + 4; ++j) scalar(j);
    }
  }
#endif
  for (; i < nb; ++i) scalar(i);
  return out_of_grid;
}

}  // namespace

void bin_standardised(const arma::mat& x, const double* centre,
                      const double* scale,
                      const std::vector<std::vector<double>>& breaks,
                      const std::vector<std::vector<uword>>& groups,
                      int* out, double* beyond, unsigned char* off,
                      std::vector<uword>& off_blocks, int threads) {
  const uword n = x.n_rows, p = x.n_cols, G = groups.size();
  const uword n_blocks = blocks_of(n, item_block);
  off_blocks.assign(n_blocks, 0);
  double work = 0;
  for (const std::vector<uword>& cols : groups) work += 12.0 * cols.size();
  const int t = threads_for(work * n, threads);
  // Items beyond the grid per block and feature, added in block order.
  std::vector<double> count(size_t(n_blocks) * p, 0.0);
  // One parallel loop, polled by the calling thread after its blocks: a
  // barrier per poll's worth of work would leave every thread waiting for
  // the slowest at each of them.
  polled_blocks(n_blocks, work * item_block, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    std::fill(off + i0, off + i1, 0);
    for (uword g = 0; g < G; ++g) {
      int* col = out + size_t(g) * n;
      std::fill(col + i0, col + i1, 0);
      double stride = 1;
      for (uword f : groups[g]) {
        const std::vector<double>& br = breaks[f];
        count[size_t(blk) * p + f] = bin_feature_run(
            x.colptr(f) + i0, i1 - i0, centre[f], scale[f], br.data(),
            br.size(), stride, col + i0, off + i0);
        stride = stride * double(br.size() - 1);
      }
    }
    // Counted here, while the flags are in cache, not in a serial pass.
    uword c = 0;
    for (uword i = i0; i < i1; ++i) c += off[i];
    off_blocks[blk] = c;
  });
  std::fill(beyond, beyond + p, 0.0);
  for (uword blk = 0; blk < n_blocks; ++blk)
    for (uword f = 0; f < p; ++f) beyond[f] += count[size_t(blk) * p + f];
}

void bin_rotated(const arma::mat& x, const double* centre, const double* scale,
                 const arma::mat& loadings, const double* offset,
                 const double* axis_centre, const double* axis_scale,
                 const std::vector<std::vector<double>>& breaks,
                 const std::vector<std::vector<uword>>& groups, int* out,
                 double* beyond, unsigned char* off,
                 std::vector<uword>& off_blocks, int threads, double* ranges) {
  const uword n = x.n_rows, p = x.n_cols, a = loadings.n_cols;
  const uword G = groups.size();
  const uword n_blocks = blocks_of(n, item_block);
  off_blocks.assign(n_blocks, 0);
  double work = 2.0 * p * (a + 2);
  for (const std::vector<uword>& cols : groups) work += 12.0 * cols.size();
  const int t = threads_for(work * n, threads);
  std::vector<std::vector<double>> zb(
      std::max(t, 1), std::vector<double>(size_t(p + a) * item_block));
  // Items beyond the grid per block and axis, added in block order.
  std::vector<double> count(size_t(n_blocks) * a, 0.0);
  // The ranges of the unrounded axes: round10() keeps the order of values,
  // so rounded, their ends are the ends of the rounded axes.
  BlockRanges raw(ranges != nullptr ? n : 0, a);
  // One polled parallel loop, as bin_standardised() runs.
  polled_blocks(n_blocks, work * item_block, t, [&](size_t blk, int w) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    const uword nb = i1 - i0;
    double* z = zb[w].data();
    double* y = z + size_t(p) * item_block;
    rotate_block(x, centre, scale, loadings, offset, i0, nb, z, y, nb, false);
    if (ranges != nullptr)
      for (uword j = 0; j < a; ++j) raw.take(blk, j, y + j * nb, 0, nb);
    std::fill(off + i0, off + i1, 0);
    for (uword g = 0; g < G; ++g) {
      int* col = out + size_t(g) * n;
      std::fill(col + i0, col + i1, 0);
      double stride = 1;
      for (uword f : groups[g]) {
        const std::vector<double>& br = breaks[f];
        count[size_t(blk) * a + f] = bin_axis_run(
            y + size_t(f) * nb, nb, axis_centre[f], axis_scale[f], br.data(),
            br.size(), stride, col + i0, off + i0);
        stride = stride * double(br.size() - 1);
      }
    }
    uword c = 0;
    for (uword i = i0; i < i1; ++i) c += off[i];
    off_blocks[blk] = c;
  });
  std::fill(beyond, beyond + a, 0.0);
  for (uword blk = 0; blk < n_blocks; ++blk)
    for (uword f = 0; f < a; ++f) beyond[f] += count[size_t(blk) * a + f];
  if (ranges == nullptr) return;
  raw.combine(n, ranges);
  bool zero = false;
  for (uword k = 0; k < 2 * a; ++k) {
    ranges[k] = round10(ranges[k]);  // NA stays NA
    zero = zero || ranges[k] == 0.0;
  }
  // An end that rounds to 0 has the sign of the first item that rounds to
  // it, which the unrounded ends do not tell: such ranges come from a pass
  // of their own.
  if (zero) {
    BlockRanges exact(n, a);
    rotate_items(x, centre, scale, loadings, offset, nullptr, threads, &exact);
    exact.combine(n, ranges);
  }
}

// ------------------------------------------------------------- mixture --

void Mixture::set_class(uword k, const double* mean, const double* cov) {
  std::copy(mean, mean + q, mu.begin() + size_t(k) * q);
  if (full) {
    // Cholesky factor L (lower, column-major) of cov = L L'. A pivot that is
    // not positive (cov is floored, so only through rounding) is taken as
    // the floor's own size, so that the start never fails.
    double* L = factor.data() + size_t(k) * q * q;
    std::fill(L, L + q * q, 0.0);
    double ld = 0;
    for (uword j = 0; j < q; ++j) {
      double d = cov[j * q + j];
      for (uword l = 0; l < j; ++l) d -= L[l * q + j] * L[l * q + j];
      d = d > 0 ? std::sqrt(d) : std::sqrt(floor_var);
      L[j * q + j] = d;
      ld += std::log(d);
      for (uword r = j + 1; r < q; ++r) {
        double e = cov[j * q + r];
        for (uword l = 0; l < j; ++l) e -= L[l * q + r] * L[l * q + j];
        L[j * q + r] = e / d;
      }
    }
    log_det[k] = ld;
  } else {
    double* v = factor.data() + size_t(k) * q;
    double ld = 0;
    for (uword j = 0; j < q; ++j) {
      v[j] = cov[j];
      ld += std::log(cov[j]);
    }
    log_det[k] = 0.5 * ld;
  }
}

void Mixture::resize(uword n_classes, uword n_features, bool is_full) {
  K = n_classes;
  q = n_features;
  full = is_full;
  log_w.assign(K, 0.0);
  mu.assign(size_t(K) * q, 0.0);
  factor.assign(size_t(K) * (full ? q * q : q), 0.0);
  log_det.assign(K, 0.0);
}

namespace {

// The posterior loops are element-wise across items: ZEPHOR_WIDE (start.h)
// builds them for AVX2 too.

#if defined(__GNUC__)
// Four items side by side (two SSE2 or one AVX2 register): the solve of
// one class keeps every coordinate of them in registers instead of passing
// over the block once per coordinate. Each lane does an item's operations
// in the order of the plain loops below, so the values are the same.
#define ZEPHOR_LANES 1

// lk[i] = base - |L^-1 (z_i - m)|^2 / 2 of the nb items of a block (zb
// feature-major, nb apart) under one class of Q features: its mean m, its
// factor L (column-major, q = Q apart) and the reciprocals inv of L's
// diagonal.
template <int Q, typename T>
__attribute__((always_inline)) inline T quad_lanes(const double* z, uword nb,
                                                   const double* m,
                                                   const double* L,
                                                   const double* inv) {
  T d[Q];
  T acc = T{};
#pragma GCC unroll 16
  for (int j = 0; j < Q; ++j) {
    T v;
    __builtin_memcpy(&v, z + size_t(j) * nb, sizeof(T));
    v = v - m[j];
#pragma GCC unroll 16
    for (int l = 0; l < j; ++l) v = v - L[l * Q + j] * d[l];
    v = v * inv[j];
    d[j] = v;
    acc = acc + v * v;
  }
  return acc;
}

template <int Q>
__attribute__((always_inline)) inline void class_quad(const double* zb,
                                                      uword nb,
                                                      const double* m,
                                                      const double* L,
                                                      double base, double* lk) {
  double inv[Q];
  for (int j = 0; j < Q; ++j) inv[j] = 1.0 / L[j * Q + j];
  uword i = 0;
  for (; i + 4 <= nb; i += 4) {
    const wide4 acc = quad_lanes<Q, wide4>(zb + i, nb, m, L, inv);
    const wide4 out = base - 0.5 * acc;
    __builtin_memcpy(lk + i, &out, sizeof(out));
  }
  for (; i < nb; ++i)
    lk[i] = base - 0.5 * quad_lanes<Q, double>(zb + i, nb, m, L, inv);
}

// class_quad for the q of the mixture (false beyond the sizes built).
__attribute__((always_inline)) inline bool class_quad_q(uword q,
                                                        const double* zb,
                                                        uword nb,
                                                        const double* m,
                                                        const double* L,
                                                        double base,
                                                        double* lk) {
  switch (q) {
#define ZEPHOR_Q(n) case n: class_quad<n>(zb, nb, m, L, base, lk); return true;
    ZEPHOR_Q(1) ZEPHOR_Q(2) ZEPHOR_Q(3) ZEPHOR_Q(4) ZEPHOR_Q(5) ZEPHOR_Q(6)
    ZEPHOR_Q(7) ZEPHOR_Q(8) ZEPHOR_Q(9) ZEPHOR_Q(10) ZEPHOR_Q(11)
    ZEPHOR_Q(12) ZEPHOR_Q(13) ZEPHOR_Q(14) ZEPHOR_Q(15)
#undef ZEPHOR_Q
    default: return false;
  }
}
#endif

// Log-densities (up to the constant), then posteriors of the nb items of one
// block whose standardised features are zb (feature-major, nb apart); post
// receives K values per item (class-minor) and the return value the block's
// log-likelihood. work: (q + 1) x nb doubles.
ZEPHOR_WIDE
double block_posterior(const Mixture& mix, const double* zb, uword nb,
                       double* lp, double* work, double* post) {
  const uword K = mix.K, q = mix.q;
  double* d = work;           // q x nb: z - mu, then the solved L^-1 (z - mu)
  double* acc = work + q * nb;  // nb: the quadratic form
  for (uword k = 0; k < K; ++k) {
    const double* m = mix.mu.data() + size_t(k) * q;
#ifdef ZEPHOR_LANES
    if (mix.full &&
        class_quad_q(q, zb, nb, m, mix.factor.data() + size_t(k) * q * q,
                     mix.log_w[k] - mix.log_det[k], lp + size_t(k) * nb))
      continue;
#endif
    std::fill(acc, acc + nb, 0.0);
    if (mix.full) {
      const double* L = mix.factor.data() + size_t(k) * q * q;
      for (uword j = 0; j < q; ++j) {
        double* dj = d + j * nb;
        const double* zj = zb + j * nb;
        const double mj = m[j];
        ZEPHOR_SIMD
        for (uword i = 0; i < nb; ++i) dj[i] = zj[i] - mj;
        // Four earlier coordinates per pass over the block, subtracted one
        // after the other as a pass each would: a quarter of the loads and
        // stores of dj.
        uword l = 0;
        for (; l + 4 <= j; l += 4) {
          const double c0 = L[l * q + j], c1 = L[(l + 1) * q + j];
          const double c2 = L[(l + 2) * q + j], c3 = L[(l + 3) * q + j];
          const double* d0 = d + l * nb;
          const double* d1 = d0 + nb;
          const double* d2 = d1 + nb;
          const double* d3 = d2 + nb;
          ZEPHOR_SIMD
          for (uword i = 0; i < nb; ++i) {
            double v = dj[i];
            v -= c0 * d0[i];
            v -= c1 * d1[i];
            v -= c2 * d2[i];
            v -= c3 * d3[i];
            dj[i] = v;
          }
        }
        for (; l < j; ++l) {
          const double c = L[l * q + j];
          const double* dl = d + l * nb;
          ZEPHOR_SIMD
          for (uword i = 0; i < nb; ++i) dj[i] -= c * dl[i];
        }
        const double inv = 1.0 / L[j * q + j];
        ZEPHOR_SIMD
        for (uword i = 0; i < nb; ++i) {
          dj[i] *= inv;
          acc[i] += dj[i] * dj[i];
        }
      }
    } else {
      const double* v = mix.factor.data() + size_t(k) * q;
      for (uword j = 0; j < q; ++j) {
        const double* zj = zb + j * nb;
        const double mj = m[j], inv = 1.0 / v[j];
        ZEPHOR_SIMD
        for (uword i = 0; i < nb; ++i) {
          const double e = zj[i] - mj;
          acc[i] += e * e * inv;
        }
      }
    }
    const double base = mix.log_w[k] - mix.log_det[k];
    double* lk = lp + size_t(k) * nb;
    ZEPHOR_SIMD
    for (uword i = 0; i < nb; ++i) lk[i] = base - 0.5 * acc[i];
  }
  double ll = 0;
  for (uword i = 0; i < nb; ++i) {
    double mx = lp[i];
    for (uword k = 1; k < K; ++k) mx = std::max(mx, lp[size_t(k) * nb + i]);
    double s = 0;
    double* pi = post + size_t(i) * K;
    for (uword k = 0; k < K; ++k) {
      pi[k] = std::exp(lp[size_t(k) * nb + i] - mx);
      s += pi[k];
    }
    const double inv = 1.0 / s;
    for (uword k = 0; k < K; ++k) pi[k] *= inv;
    ll += mx + std::log(s);
  }
  return ll;
}

// Per-worker scratch of the posterior loops, allocated before them.
struct PosteriorScratch {
  std::vector<double> zb, lp, work;
  void reset(uword q, uword K, uword nb) {
    zb.assign(size_t(q) * nb, 0.0);
    lp.assign(size_t(K) * nb, 0.0);
    work.assign(size_t(q + 1) * nb, 0.0);
  }
};

}  // namespace

void mixture_start(const arma::mat& x, const double* centre,
                   const double* scale, const std::vector<uword>& use,
                   const double* mix_centre, const double* mix_spread,
                   const Mixture& mix, double keep, double* p, int threads) {
  const uword n = x.n_rows, q = mix.q, K = mix.K;
  // Blocks of few items, so that a block's features and solves stay in the
  // first-level cache.
  const uword n_blocks = blocks_of(n, mix_block);
  const double block_work = double(mix_block) * K * (q * q + 4 * q + 20);
  const int t = threads_for(block_work * n_blocks, threads);
  std::vector<PosteriorScratch> scratch(std::max(t, 1));
  for (PosteriorScratch& s : scratch) s.reset(q, K, mix_block);
  const double flat = (1.0 - keep) / double(K);
  polled_chunks(n_blocks, block_work, t, [&](uword b0, uword b1) {
    for_blocks(b0, b1, t, [&](size_t blk, int w) {
      PosteriorScratch& s = scratch[w];
      const uword i0 = blk * mix_block, i1 = std::min(n, i0 + mix_block);
      const uword nb = i1 - i0;
      for (uword j = 0; j < q; ++j) {
        const uword f = use[j];
        const double* xf = x.colptr(f);
        double* zj = s.zb.data() + j * nb;
        const double c = mix_centre[j], sp = mix_spread[j];
        if (centre != nullptr) {
          // Both standardisations in one, without the rounding of the
          // grid's: the start is soft, a part in 1e10 does not matter.
          const double shift = centre[f] + scale[f] * c;
          const double inv = 1.0 / (scale[f] * sp);
          ZEPHOR_SIMD
          for (uword i = 0; i < nb; ++i) zj[i] = (xf[i0 + i] - shift) * inv;
        } else {
          for (uword i = 0; i < nb; ++i) zj[i] = (xf[i0 + i] - c) / sp;
        }
      }
      double* pb = p + size_t(i0) * K;
      block_posterior(mix, s.zb.data(), nb, s.lp.data(), s.work.data(), pb);
      if (keep != 1.0)
        for (uword e = 0; e < nb * K; ++e) pb[e] = keep * pb[e] + flat;
    });
  });
}

namespace {

// Memberships below this add less than a part in 1e13 each to a class's
// sums and are left out of the M step: at most a class or two of an item
// carries weight, and the other classes would cost most of the step.
constexpr double negligible = 1e-13;

// The sums of one start's M step, from which its mixture is set.
struct MStep {
  std::vector<double> nk, cov, mean;
  void reset(uword K, uword q) {
    nk.assign(K, 0.0);
    cov.assign(size_t(K) * q * q, 0.0);
    mean.assign(size_t(K) * q, 0.0);
  }
};

// A class's covariance (q x q, its upper triangle summed) from its sums:
// pulled to the pooled variances by the prior, divided by denom (its weight
// plus the prior), the ridge on the diagonal, and mirrored.
inline void finish_cov(double* cov, uword q, bool full,
                       const std::vector<double>& pooled, double prior,
                       double ridge, double denom) {
  for (uword j = 0; j < q; ++j)
    for (uword l = j; l < (full ? q : j + 1); ++l) {
      double a = cov[j * q + l];
      if (l == j) a += prior * pooled[j];
      a = a / denom;
      if (l == j) a += ridge;
      cov[j * q + l] = cov[l * q + j] = a;
    }
}

// Class k of an M step from the memberships r (K x m, class-minor) of the
// standardised items zt (item-major): its weight, mean (col_mean where it
// has none) and covariance, each a whole chain in item order, so that any
// thread count gives the same bits. The sums run in the worker's own
// scratch (work: q * (q + 2) doubles), not in st, whose classes share cache
// lines with the classes other threads are summing.
uword m_step_class(uword k, const double* zt, uword m, const double* r,
                   uword K, uword q, bool full,
                   const std::vector<double>& pooled, double prior,
                   double ridge, const std::vector<double>& col_mean,
                   MStep& st, double* work) {
  double* mk = work;
  double* d = work + q;
  double* ck = work + 2 * q;
  std::fill(work, work + size_t(q) * (q + 2), 0.0);
  double s = 0;
  uword weighed = 0;
  for (uword i = 0; i < m; ++i) {
    const double ri = r[size_t(i) * K + k];
    s += ri;
    if (ri < negligible) continue;
    ++weighed;
    const double* zi = zt + size_t(i) * q;
    ZEPHOR_SIMD
    for (uword j = 0; j < q; ++j) mk[j] += ri * zi[j];
  }
  for (uword j = 0; j < q; ++j) mk[j] = s > 0 ? mk[j] / s : col_mean[j];
  // Weighted cross-products of the deviations (the upper triangle, row
  // by row; the variances alone when diagonal).
  for (uword i = 0; i < m; ++i) {
    const double ri = r[size_t(i) * K + k];
    if (ri < negligible) continue;
    const double* zi = zt + size_t(i) * q;
    ZEPHOR_SIMD
    for (uword j = 0; j < q; ++j) d[j] = zi[j] - mk[j];
    if (full) {
      for (uword j = 0; j < q; ++j) {
        const double wj = ri * d[j];
        double* cj = ck + j * q;
        ZEPHOR_SIMD
        for (uword l = j; l < q; ++l) cj[l] += wj * d[l];
      }
    } else {
      for (uword j = 0; j < q; ++j) ck[j * q + j] += ri * d[j] * d[j];
    }
  }
  finish_cov(ck, q, full, pooled, prior, ridge, s + prior);
  st.nk[k] = s;
  std::copy(mk, mk + q, st.mean.begin() + size_t(k) * q);
  std::copy(ck, ck + size_t(q) * q, st.cov.begin() + size_t(k) * q * q);
  return weighed;
}

#if defined(__GNUC__)
// Classes per block of the M step: the lanes of m_step_lanes.
constexpr uword m_lanes = 4;

// An item's memberships of a block's w classes in lanes 0 .. w - 1 (the
// others 0), and whether any of them is not negligible.
__attribute__((always_inline)) inline bool lane_weights(const double* rp,
                                                        uword w, wide4& ri) {
  ri = wide4{};
  bool any = false;
  for (uword c = 0; c < w; ++c) {
    ri[c] = rp[c];
    any |= !(rp[c] < negligible);
  }
  return any;
}

// Classes k0 .. k0 + w - 1 (w <= m_lanes) of an M step, side by side: lane
// c carries class k0 + c and does exactly the operations of m_step_class
// on it, in item order, so every class has the bits of a pass of its own.
// One pass over the items then serves four classes, with the memberships
// of an item read together. work: q * (q + 2) * m_lanes doubles.
ZEPHOR_WIDE
void m_step_lanes(uword k0, uword w, const double* zt, uword m,
                  const double* r, uword K, uword q, bool full,
                  const std::vector<double>& pooled, double prior,
                  double ridge, const std::vector<double>& col_mean,
                  MStep& st, double* work) {
  wide4* mk = reinterpret_cast<wide4*>(work);
  wide4* d = mk + q;
  wide4* ck = mk + 2 * q;
  const wide4 zero = wide4{};
  for (size_t e = 0; e < size_t(q) * (q + 2); ++e) mk[e] = zero;
  const wide4 small = splat(negligible);
  wide4 s = zero;
  for (uword i = 0; i < m; ++i) {
    wide4 ri;
    const bool any = lane_weights(r + size_t(i) * K + k0, w, ri);
    s = s + ri;
    if (!any) continue;
    // Unused lanes hold 0, which is negligible: they never take a term.
    const mask4 take = ~(ri < small);
    const double* zi = zt + size_t(i) * q;
    for (uword j = 0; j < q; ++j) {
      const wide4 t = mk[j] + ri * splat(zi[j]);
      mk[j] = take ? t : mk[j];
    }
  }
  const mask4 has = s > zero;
  for (uword j = 0; j < q; ++j) mk[j] = has ? mk[j] / s : splat(col_mean[j]);
  for (uword i = 0; i < m; ++i) {
    wide4 ri;
    const bool any = lane_weights(r + size_t(i) * K + k0, w, ri);
    if (!any) continue;
    const mask4 take = ~(ri < small);
    const double* zi = zt + size_t(i) * q;
    for (uword j = 0; j < q; ++j) d[j] = splat(zi[j]) - mk[j];
    if (full) {
      for (uword j = 0; j < q; ++j) {
        const wide4 wj = ri * d[j];
        wide4* cj = ck + j * q;
        for (uword l = j; l < q; ++l) {
          const wide4 t = cj[l] + wj * d[l];
          cj[l] = take ? t : cj[l];
        }
      }
    } else {
      for (uword j = 0; j < q; ++j) {
        const wide4 t = ck[j * q + j] + ri * d[j] * d[j];
        ck[j * q + j] = take ? t : ck[j * q + j];
      }
    }
  }
  for (uword c = 0; c < w; ++c) {
    const uword k = k0 + c;
    double* mean = st.mean.data() + size_t(k) * q;
    double* cov = st.cov.data() + size_t(k) * q * q;
    for (uword j = 0; j < q; ++j) mean[j] = mk[j][c];
    for (size_t e = 0; e < size_t(q) * q; ++e) cov[e] = ck[e][c];
    finish_cov(cov, q, full, pooled, prior, ridge, s[c] + prior);
    st.nk[k] = s[c];
  }
}
#endif

// Class k of the mixture of an M step's sums (its mean and covariance; the
// weights come with m_step_weights). diag: q doubles of scratch.
void m_step_set(const MStep& st, uword k, double* diag, Mixture& mix) {
  const uword q = mix.q;
  const double* ck = st.cov.data() + size_t(k) * q * q;
  if (mix.full) {
    mix.set_class(k, st.mean.data() + size_t(k) * q, ck);
  } else {
    for (uword j = 0; j < q; ++j) diag[j] = ck[j * q + j];
    mix.set_class(k, st.mean.data() + size_t(k) * q, diag);
  }
}

// The class weights of the mixture of an M step's sums.
void m_step_weights(const MStep& st, Mixture& mix) {
  const uword K = mix.K;
  double total = 0;
  for (uword k = 0; k < K; ++k) total += st.nk[k];
  double wsum = 0;
  for (uword k = 0; k < K; ++k) wsum += std::max(st.nk[k] / total, 1e-8);
  for (uword k = 0; k < K; ++k)
    mix.log_w[k] = std::log(std::max(st.nk[k] / total, 1e-8) / wsum);
}

}  // namespace

EmResult mixture_em(const double* z, uword m, double* r,
                    const std::vector<double>& pooled, double prior,
                    double ridge, int max_iter, double tol, Mixture& mix,
                    int threads) {
  EmResult res;
  Mixture* one = &mix;
  mixture_em_runs(z, m, mix.q, &r, 1, mix.K, pooled, mix.full, prior, ridge,
                  max_iter, tol, one, &res, threads);
  return res;
}

namespace {

// The EMs of S starts in step, iteration by iteration: every (start, class)
// of an M step and every (start, block) of an E step is a block of its
// own, so that a few starts on a few thousand items still fill the
// threads. Each block's values depend on its start alone, and each start's
// log-likelihood adds its blocks' in block order, so every start has the
// bits it has alone, on any number of threads. poll: on R's thread.
void em_in_step(const double* z, uword m, uword q, double* const* r,
                uword S, uword K, const std::vector<double>& pooled,
                bool full, double prior, double ridge, int max_iter,
                double tol, Mixture* mix, EmResult* res, int threads,
                bool poll) {
  const uword n_blocks = blocks_of(m, mix_block);
  const double block_work = double(mix_block) * K * (q * q + 4 * q + 20);
  const int t_max = std::max(threads, 1);
  std::vector<PosteriorScratch> scratch(t_max);
  for (PosteriorScratch& s : scratch) s.reset(q, K, mix_block);
  std::vector<std::vector<double>> dev(
      t_max, std::vector<double>(size_t(q) * (q + 2) * 4));
  std::vector<double> zt(size_t(m) * q);  // item-major, for the M step
  for (uword i = 0; i < m; ++i)
    for (uword j = 0; j < q; ++j) zt[size_t(i) * q + j] = z[j * m + i];
  std::vector<double> col_mean(q, 0.0);
  for (uword j = 0; j < q; ++j) {
    double s = 0;
    for (uword i = 0; i < m; ++i) s += z[j * m + i];
    col_mean[j] = s / double(m);
  }
  std::vector<MStep> st(S);
  std::vector<double> partial(size_t(S) * n_blocks, 0.0);
  std::vector<double> ll_old(S, -std::numeric_limits<double>::infinity());
  // todo: the starts whose M step comes next; live: those that then go on
  // to an E step. A start's last M step gives the mixture of its last
  // memberships, which the start applies to every item.
  std::vector<uword> todo(S), live;
  for (uword s = 0; s < S; ++s) todo[s] = s;
  // The items every (start, class) weighed in its last M step: the longest
  // passes are taken first, so that none is left to run alone at the end.
  std::vector<uword> weighed(size_t(S) * K, 0), order;
  for (;;) {
    for (uword s : todo) {
      st[s].reset(K, q);
      mix[s].floor_var = ridge;
    }
    // A class's pass costs its cross-products on every item it weighs.
    const double class_work = double(m) * (full ? q * (q + 3) / 2 + 2 : 2 * q + 2);
    const int tm = threads_for(class_work * K * todo.size(), threads);
    // Each block also sets its classes' mixture (their factors), so that
    // the threads go on to the E step with little serial work between.
#if defined(__GNUC__)
    // Up to four classes in one pass (measured faster there); with more,
    // an item weighs few of a block's classes, and a pass per class skips
    // the others.
    if (K <= m_lanes) {
      for_blocks(0, todo.size(), tm, [&](size_t b, int w) {
        const uword s = todo[b];
        m_step_lanes(0, K, zt.data(), m, r[s], K, q, full, pooled, prior,
                     ridge, col_mean, st[s], dev[w].data());
        for (uword k = 0; k < K; ++k)
          m_step_set(st[s], k, dev[w].data(), mix[s]);
      });
    } else
#endif
    {
      order.resize(todo.size() * K);
      for (uword b = 0; b < order.size(); ++b) order[b] = b;
      std::stable_sort(order.begin(), order.end(), [&](uword a, uword b) {
        return weighed[size_t(todo[a / K]) * K + a % K] >
               weighed[size_t(todo[b / K]) * K + b % K];
      });
      for_blocks(0, order.size(), tm, [&](size_t b, int w) {
        const uword s = todo[order[b] / K], k = order[b] % K;
        weighed[size_t(s) * K + k] =
            m_step_class(k, zt.data(), m, r[s], K, q, full, pooled, prior,
                         ridge, col_mean, st[s], dev[w].data());
        m_step_set(st[s], k, dev[w].data(), mix[s]);
      });
    }
    live.clear();
    for (uword s : todo) {
      m_step_weights(st[s], mix[s]);
      if (!res[s].done && res[s].iter < max_iter) live.push_back(s);
    }
    if (live.empty()) break;
    const int te = threads_for(block_work * n_blocks * live.size(), threads);
    for_blocks(0, live.size() * n_blocks, te, [&](size_t b, int w) {
      const uword s = live[b / n_blocks], blk = b % n_blocks;
      PosteriorScratch& sc = scratch[w];
      const uword i0 = blk * mix_block, i1 = std::min(m, i0 + mix_block);
      const uword nb = i1 - i0;
      for (uword j = 0; j < q; ++j)
        std::copy(z + j * m + i0, z + j * m + i1, sc.zb.data() + j * nb);
      partial[size_t(s) * n_blocks + blk] =
          block_posterior(mix[s], sc.zb.data(), nb, sc.lp.data(),
                          sc.work.data(), r[s] + size_t(i0) * K);
    });
    for (uword s : live) {
      double ll = 0;
      for (uword b = 0; b < n_blocks; ++b) ll += partial[size_t(s) * n_blocks + b];
      res[s].iter += 1;
      res[s].loglik = ll;
      if (std::fabs(ll - ll_old[s]) <= tol * std::fabs(ll))
        res[s].done = true;
      else
        ll_old[s] = ll;
    }
    todo.swap(live);
    if (poll) call_poller().add(block_work * n_blocks * todo.size());
  }
}

}  // namespace

void mixture_em_runs(const double* z, uword m, uword q, double* const* r,
                     uword S, uword K, const std::vector<double>& pooled,
                     bool full, double prior, double ridge, int max_iter,
                     double tol, Mixture* mix, EmResult* res, int threads) {
  for (uword s = 0; s < S; ++s) {
    mix[s].resize(K, q, full);
    res[s] = EmResult();
  }
  if (S == 0) return;
  // In step, every iteration waits for its slowest block, and on a busy
  // machine for the threads to wake: worth it where a start per thread
  // would leave most threads idle. With fewer than two threads per start,
  // each start runs alone on a thread of its own (the same values).
  if (S == 1 || threads >= 2 * int(S)) {
    em_in_step(z, m, q, r, S, K, pooled, full, prior, ridge, max_iter, tol,
               mix, res, threads, true);
    return;
  }
  std::vector<std::exception_ptr> raised(S);
  const int t = threads_for(double(m) * K * (q * q + 4.0 * q) * max_iter * S,
                            std::min<int>(threads, int(S)));
  // Nothing leaves the parallel region: a start's exception waits for the
  // calling thread, and the workers do not poll for interrupts.
  for_blocks(0, S, t, [&](size_t s, int) {
    try {
      em_in_step(z, m, q, r + s, 1, K, pooled, full, prior, ridge, max_iter,
                 tol, mix + s, res + s, 1, false);
    } catch (...) {
      raised[s] = std::current_exception();
    }
  });
  for (uword s = 0; s < S; ++s)
    if (raised[s]) std::rethrow_exception(raised[s]);
}

namespace {

// The k-means labels that start s of the trials takes (1-based, m of
// them), or false where a run of its group failed or the runs' totals
// cannot be ordered (R would stop there).
bool trial_labels(const KmeansTrials& km, uword m, int g, const int* clusters,
                  const double* totals, const int* faults, const int** out) {
  if (g < 0) {
    *out = km.fallback;
    return true;
  }
  const uword j0 = km.group_first[g], j1 = km.group_first[g + 1];
  uword best = j0;
  for (uword j = j0; j < j1; ++j) {
    if (faults[j] == 1 || faults[j] == 3) return false;
    if (j1 - j0 > 1 && std::isnan(totals[j])) return false;
    // The first run of the smallest total, as kmeans() keeps it.
    if (totals[j] < totals[best]) best = j;
  }
  *out = clusters + size_t(best) * m;
  return true;
}

// Memberships of 0 and 1 (K x m) from labels within 1..K; false otherwise.
bool hard_memberships(const int* lab, uword m, uword K, double* r) {
  for (uword i = 0; i < m; ++i)
    if (lab[i] < 1 || uword(lab[i]) > K) return false;
  for (uword i = 0; i < m; ++i) r[size_t(i) * K + uword(lab[i] - 1)] = 1.0;
  return true;
}

}  // namespace

void mixture_trials(const double* z, uword m, uword q, uword K,
                    const KmeansTrials& km, double* const* r, uword S,
                    const std::vector<double>& pooled, bool full, double prior,
                    double ridge, int max_iter, double tol, Mixture* mix,
                    EmResult* res, int threads) {
  const uword J = km.n_jobs;
  std::vector<int> clusters(size_t(J) * m);
  std::vector<double> totals(J, 0.0);
  std::vector<int> faults(J, 0);
  const char* failed = "internal error: a k-means run of the start failed";
  // The k-means runs, then the starts' EMs: two parallel stages, so that no
  // thread waits for another's run outside the pool's own barrier.
  std::vector<const double*> xs(km.x, km.x + J);
  std::vector<double> means(size_t(J) * K * q);
  if (J)
    kmeans_runs(xs.data(), m, q, km.centres, K, J, km.iter_max,
                clusters.data(), totals.data(), faults.data(), means.data(),
                threads);
  for (uword s = 0; s < S; ++s) {
    const int* lab = nullptr;
    if (!trial_labels(km, m, km.start_group[s], clusters.data(),
                      totals.data(), faults.data(), &lab) ||
        !hard_memberships(lab, m, K, r[s]))
      throw std::runtime_error(failed);
  }
  mixture_em_runs(z, m, q, r, S, K, pooled, full, prior, ridge, max_iter, tol,
                  mix, res, threads);
}

// ------------------------------------------------ start from densities --

namespace {

// Items per block of the start's gathers and tallies.
constexpr uword gather_block = uword(1) << 14;

// A read of a subsample's item usually misses the cache (its rows are spread
// over all the items): it counts as this many operations.
constexpr double gather_cost = 8;

}  // namespace

bool gather_bins(const int* bins, uword n, uword G, const uword* rows,
                 uword m, uword n_bins, uword* out, const int* tissue,
                 uword* ts, int threads) {
  const uword chunks = blocks_of(m, gather_block);
  // The tissues are one more column of the same gathers, read in the same
  // parallel loop.
  const uword cols = G + (tissue != nullptr);
  std::vector<unsigned char> bad(size_t(cols) * chunks, 0);
  const int t = threads_for(gather_cost * m * cols, threads);
  for_blocks(0, size_t(cols) * chunks, t, [&](size_t b, int) {
    const uword g = uword(b / chunks), c = uword(b % chunks);
    const uword i0 = c * gather_block, i1 = std::min(m, i0 + gather_block);
    // Every row is a line of its own: fetched ahead, as the hardware
    // does not follow the rows' uneven steps.
    constexpr uword ahead = 16;
    if (g == G) {
      for (uword i = i0; i < i1; ++i) {
        if (i + ahead < i1) __builtin_prefetch(tissue + rows[i + ahead]);
        ts[i] = uword(tissue[rows[i]] - 1);
      }
      return;
    }
    const int* col = bins + size_t(g) * n;
    uword* o = out + size_t(g) * m;
    bool ok = true;
    for (uword i = i0; i < i1; ++i) {
      if (i + ahead < i1) __builtin_prefetch(col + rows[i + ahead]);
      const int v = col[rows[i]];
      ok &= v >= 0 && uword(v) < n_bins;
      o[i] = uword(v);
    }
    bad[b] = !ok;
  });
  for (unsigned char f : bad)
    if (f) return false;
  return true;
}

bool codes_within(const int* codes, uword n, uword T, int threads) {
  const uword n_blocks = blocks_of(n, gather_block);
  std::vector<unsigned char> bad(n_blocks, 0);
  const int t = threads_for(2.0 * n, threads);
  for_blocks(0, n_blocks, t, [&](size_t b, int) {
    const uword i0 = uword(b) * gather_block, i1 = std::min(n, i0 + gather_block);
    bool ok = true;
    // NA is the smallest int, so it fails the first test.
    for (uword i = i0; i < i1; ++i) ok &= codes[i] >= 1 && uword(codes[i]) <= T;
    bad[b] = !ok;
  });
  for (unsigned char f : bad)
    if (f) return false;
  return true;
}

bool tissue_items(const int* tissue, uword n, uword T, double* items,
                  int threads) {
  // Counts are whole numbers, so counted apart (a worker's own tallies) and
  // added in any order they are the same counts. Four tallies a worker,
  // item by item in turn, so that an item's count need not wait for the
  // previous item's (the items of a tissue often come together).
  constexpr uword block = uword(1) << 16;
  const uword n_blocks = blocks_of(n, block);
  const int t = T <= tissue_tally_max ? threads_for(4.0 * n, threads) : 1;
  const uword tallies = T <= 4096 ? 4 : 1;
  std::vector<std::vector<double>> part(std::max(t, 1));
  for (std::vector<double>& c : part) c.assign(size_t(tallies) * T, 0.0);
  std::vector<unsigned char> bad(n_blocks, 0);
  for_blocks(0, n_blocks, t, [&](size_t b, int w) {
    double* c = part[w].data();
    const uword i0 = uword(b) * block, i1 = std::min(n, i0 + block);
    // NA is the smallest int, so it fails the first test.
    bool ok = true;
    for (uword i = i0; i < i1; ++i)
      ok &= tissue[i] >= 1 && uword(tissue[i]) <= T;
    if (!ok) {
      bad[b] = 1;
      return;
    }
    uword i = i0;
    if (tallies == 4)
      for (; i + 4 <= i1; i += 4)
        for (uword u = 0; u < 4; ++u) c[u * T + uword(tissue[i + u] - 1)] += 1.0;
    for (; i < i1; ++i) c[tissue[i] - 1] += 1.0;
  });
  for (unsigned char f : bad)
    if (f) return false;
  std::fill(items, items + T, 0.0);
  for (const std::vector<double>& c : part)
    for (uword u = 0; u < tallies; ++u)
      for (uword j = 0; j < T; ++j) items[j] += c[size_t(u) * T + j];
  return true;
}

namespace {

// The sums by tissue and overall of the W classes from k0 of the
// memberships p (K x m) of items of the tissues ts, in one pass, each a
// chain in item order; W fixed, so that the overall sums stay in registers.
template <int W>
void class_sums(const double* p, uword K, uword k0, const uword* ts, uword m,
                uword T, double* by_class, long double* all) {
  long double a[W] = {};
  double* sk = by_class + size_t(k0) * T;
  for (uword i = 0; i < m; ++i) {
    const double* pi = p + size_t(i) * K + k0;
    double* sj = sk + ts[i];
#pragma GCC unroll 8
    for (int c = 0; c < W; ++c) {
      sj[size_t(c) * T] += pi[c];
      a[c] += pi[c];
    }
  }
  for (int c = 0; c < W; ++c) all[k0 + c] = a[c];
}

}  // namespace

void start_counts(const double* p, uword K, const uword* ts, uword m,
                  uword T, const double* items, double* counts, int threads) {
  // The subsample's sums by tissue and its overall means, a class per
  // block: each sum is still one chain in item order (tissue sums in
  // double, the overall sum in long double).
  std::vector<double> by_class(size_t(K) * T, 0.0), sub(T, 0.0);
  std::vector<long double> all(K, 0.0L);
  // A pass over p reads every line of it (K values an item) whichever
  // classes it sums: a few passes side by side, each summing up to four
  // classes at once, instead of a thread and a whole read of p per class.
  const int tk =
      threads_for(8.0 * m * K * K, std::min<int>(threads, int(K)));
  if (tk > 1) {
    const uword passes = (K + 3) / 4;
    for_blocks(0, passes, tk, [&](size_t g, int) {
      const uword k0 = K * g / passes, k1 = K * (g + 1) / passes;
      double* sums = by_class.data();
      long double* a = all.data();
      switch (k1 - k0) {
        case 1: class_sums<1>(p, K, k0, ts, m, T, sums, a); break;
        case 2: class_sums<2>(p, K, k0, ts, m, T, sums, a); break;
        case 3: class_sums<3>(p, K, k0, ts, m, T, sums, a); break;
        default: class_sums<4>(p, K, k0, ts, m, T, sums, a); break;
      }
    });
  } else {
    // One thread: one pass over the memberships in storage order.
    for (uword i = 0; i < m; ++i) {
      const double* pi = p + size_t(i) * K;
      double* sj = by_class.data() + ts[i];
      for (uword k = 0; k < K; ++k) {
        sj[size_t(k) * T] += pi[k];
        all[k] += pi[k];
      }
    }
  }
  for (uword i = 0; i < m; ++i) sub[ts[i]] += 1.0;
  for (uword j = 0; j < T; ++j)
    for (uword k = 0; k < K; ++k) {
      const double mean = sub[j] > 0 ? by_class[size_t(k) * T + j] / sub[j]
                                     : double(all[k] / (long double)(m));
      counts[size_t(j) * K + k] = mean * items[j];
    }
}

// ----------------------------------------------------------- the result --

void class_indicators(const int* cls, uword n, uword K, double* out,
                      int threads) {
  const int t = threads_for(2.0 * n * K, threads);
  for_blocks(0, blocks_of(n, item_block), t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    double* ob = out + size_t(i0) * K;
    std::fill(ob, ob + size_t(i1 - i0) * K, 0.0);
    for (uword i = i0; i < i1; ++i)
      if (cls[i] != NA_INTEGER) out[size_t(i) * K + uword(cls[i] - 1)] = 1.0;
  });
}

namespace {

// The first largest of K memberships, 1-based, as max.col(ties.method =
// "first"); NaN gives NA.
inline int class_of(const double* pi, uword K) {
  uword best = 0;
  bool na = std::isnan(pi[0]);
  for (uword k = 1; k < K; ++k) {
    na = na || std::isnan(pi[k]);
    if (pi[k] > pi[best]) best = k;
  }
  return na ? NA_INTEGER : int(best) + 1;
}

}  // namespace

void classes_of_items(const double* p, uword K, const uword* cols, uword m,
                      int* cls) {
  for (uword j = 0; j < m; ++j) cls[j] = class_of(p + size_t(cols[j]) * K, K);
}

namespace {

// to[j] = from[j * K] for j < len. The copy of a column is far larger than
// the cache: stored past it where the machine can, so that its lines are not
// first read from memory only to be overwritten.
inline void column_of(const double* __restrict from, uword K, uword len,
                      double* __restrict to) {
  uword j = 0;
#if defined(__SSE2__)
  if ((reinterpret_cast<std::uintptr_t>(to) & 15) != 0 && len > 0) {
    to[0] = from[0];
    j = 1;
  }
  for (; j + 2 <= len; j += 2)
    _mm_stream_pd(to + j, _mm_set_pd(from[(j + 1) * K], from[j * K]));
#endif
  for (; j < len; ++j) to[j] = from[j * K];
}

}  // namespace

void memberships_and_classes(const double* p, uword K, uword n, double* memb,
                             int* cls, int threads) {
  const int t = threads_for(3.0 * n * K, threads);
  for_blocks(0, blocks_of(n, item_block), t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    for (uword i = i0; i < i1; ++i) cls[i] = class_of(p + size_t(i) * K, K);
    // Column by column, so that the writes of each column stay in order.
    for (uword k = 0; k < K; ++k)
      column_of(p + size_t(i0) * K + k, K, i1 - i0, memb + size_t(k) * n + i0);
#if defined(__SSE2__)
    // The streamed stores are seen by the other threads after the loop.
    _mm_sfence();
#endif
  });
}

void tissue_class_sums(const double* memb, uword n, uword K, const int* tissue,
                       uword T, double* comp, double* weight, int* items,
                       int threads) {
  // Few tissues are summed on the worker's stack: the classes' sums lie
  // side by side in comp, so that workers storing to them directly would
  // share cache lines.
  constexpr uword local_tissues = 256;
  // One more task counts the tissues' items, on a thread the classes leave
  // idle when there are more threads than classes.
  const uword tasks = K + (items != nullptr);
  const int t = threads_for(2.0 * n * K, std::min<int>(threads, int(tasks)));
  for_blocks(0, tasks, t, [&](size_t k, int) {
    if (k == K) {
      std::fill(items, items + T, 0);
      for (uword i = 0; i < n; ++i) ++items[tissue[i] - 1];
      return;
    }
    const double* mk = memb + size_t(k) * n;
    double* ck = comp + size_t(k) * T;
    double local[local_tissues];
    double* sums = T <= local_tissues ? local : ck;
    std::fill(sums, sums + T, 0.0);
    long double w = 0;
    for (uword i = 0; i < n; ++i) {
      sums[tissue[i] - 1] += mk[i];
      w += mk[i];
    }
    if (sums != ck) std::copy(sums, sums + T, ck);
    weight[k] = double(w);
  });
}

// ------------------------------------------------------------- tissues --

namespace {

// Distinct values that a block keeps in its own short list; a block with
// more is sorted on the calling thread instead.
constexpr uword block_labels = 32;

// Labels spanning at most this many whole numbers are coded through a
// table indexed by the value: no search per item.
constexpr double table_span = 65536;

// The codes of whole-number labels within table_span of each other, in
// three plain passes (range, presence, codes); false, with nothing
// written, for labels that are not whole numbers below 1e15 in size or
// that span more (codes_of then takes its own way).
template <typename T>
bool codes_by_table(const T* x, uword n, std::vector<double>& levels,
                    int* codes, int threads) {
  const uword n_blocks = blocks_of(n, item_block);
  const int t = threads_for(12.0 * n, threads);
  std::vector<double> lo(n_blocks), hi(n_blocks);
  std::vector<unsigned char> bad(n_blocks, 0);
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    double a = double(x[i0]), b = a;
    bool whole = true;
    for (uword i = i0; i < i1; ++i) {
      const double v = double(x[i]);
      whole &= (std::fabs(v) < 1e15) & (v == std::trunc(v));
      a = v < a ? v : a;
      b = v > b ? v : b;
    }
    lo[blk] = a;
    hi[blk] = b;
    bad[blk] = !whole;
  });
  double a = lo[0], b = hi[0];
  for (uword blk = 0; blk < n_blocks; ++blk) {
    if (bad[blk]) return false;
    a = std::min(a, lo[blk]);
    b = std::max(b, hi[blk]);
  }
  if (!(b - a < table_span)) return false;
  const size_t span = size_t(b - a) + 1;
  // Which values occur, per worker, then or-ed: the same for any threads.
  std::vector<std::vector<unsigned char>> seen(
      std::max(t, 1), std::vector<unsigned char>(span, 0));
  for_blocks(0, n_blocks, t, [&](size_t blk, int w) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    unsigned char* s = seen[w].data();
    for (uword i = i0; i < i1; ++i) s[size_t(double(x[i]) - a)] = 1;
  });
  std::vector<int> code(span, 0);
  levels.clear();
  for (size_t j = 0; j < span; ++j) {
    bool any = false;
    for (const std::vector<unsigned char>& s : seen) any |= s[j] != 0;
    if (!any) continue;
    // -0 and 0 are one label, as in unique() and match().
    const double v = a + double(j);
    levels.push_back(v == 0 ? 0.0 : v);
    code[j] = int(levels.size());
  }
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    for (uword i = i0; i < i1; ++i) codes[i] = code[size_t(double(x[i]) - a)];
  });
  return true;
}

// Labels that are whole numbers from 0 to below small_span, the common
// case (1, 2, ...), are coded in one pass: each item's value is its code
// until the levels are known, and only levels other than 1, 2, ... need a
// second pass to renumber them. False (codes then written, but to be
// written again) for any other labels.
constexpr uword small_span = 4096;

template <typename T>
bool codes_small(const T* x, uword n, std::vector<double>& levels, int* codes,
                 int threads) {
  const uword n_blocks = blocks_of(n, item_block);
  const int t = threads_for(8.0 * n, threads);
  // Which values occur, per worker, then or-ed: the same for any threads.
  std::vector<unsigned char> seen(size_t(std::max(t, 1)) * small_span, 0);
  std::vector<unsigned char> bad(n_blocks, 0);
  for_blocks(0, n_blocks, t, [&](size_t blk, int w) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    unsigned char* s = seen.data() + size_t(w) * small_span;
    bool ok = true;
    for (uword i = i0; i < i1; ++i) {
      const double v = double(x[i]);
      // Anything else, NaN and -0.5 included, becomes 0.5: not whole.
      const double in = v >= 0.0 && v < double(small_span) ? v : 0.5;
      const int k = static_cast<int>(in);
      ok &= in == double(k);
      s[k] = 1;
      codes[i] = k;
    }
    bad[blk] = !ok;
  });
  for (unsigned char b : bad)
    if (b) return false;
  std::vector<int> code(small_span, 0);
  levels.clear();
  bool shifted = false;
  for (uword j = 0; j < small_span; ++j) {
    bool any = false;
    for (int w = 0; w < std::max(t, 1); ++w)
      any |= seen[size_t(w) * small_span + j] != 0;
    if (!any) continue;
    levels.push_back(double(j));
    code[j] = int(levels.size());
    shifted |= code[j] != int(j);
  }
  if (shifted)
    for_blocks(0, n_blocks, t, [&](size_t blk, int) {
      const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
      for (uword i = i0; i < i1; ++i) codes[i] = code[size_t(codes[i])];
    });
  return true;
}

template <typename T>
bool codes_of(const T* x, uword n, std::vector<double>& levels, int* codes,
              int threads) {
  if (n > 0 && codes_small(x, n, levels, codes, threads)) return true;
  if (n > 0 && codes_by_table(x, n, levels, codes, threads)) return true;
  const uword n_blocks = blocks_of(n, item_block);
  const int t = threads_for(4.0 * n, threads);
  // A few labels, mostly repeated: the last one and a short list catch
  // nearly every item.
  std::vector<double> seen(size_t(n_blocks) * block_labels);
  std::vector<uword> n_seen(n_blocks, 0);
  std::vector<unsigned char> bad(n_blocks, 0);
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    double* s = seen.data() + size_t(blk) * block_labels;
    uword m = 0;
    double last = std::numeric_limits<double>::quiet_NaN();
    for (uword i = i0; i < i1; ++i) {
      const double v = double(x[i]);
      if (!(std::fabs(v) < 1e15) || v != std::trunc(v)) {
        bad[blk] = 1;
        return;
      }
      if (v == last || m > block_labels) continue;
      last = v;
      if (std::find(s, s + m, v) != s + m) continue;
      if (m < block_labels) s[m] = v;
      ++m;  // one beyond the list: the block is sorted later
    }
    n_seen[blk] = m;
  });
  for (unsigned char b : bad)
    if (b) return false;
  levels.clear();
  for (uword blk = 0; blk < n_blocks; ++blk) {
    const double* s = seen.data() + size_t(blk) * block_labels;
    if (n_seen[blk] <= block_labels) {
      levels.insert(levels.end(), s, s + n_seen[blk]);
    } else {
      const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
      const size_t from = levels.size();
      for (uword i = i0; i < i1; ++i) levels.push_back(double(x[i]));
      std::sort(levels.begin() + from, levels.end());
      levels.erase(std::unique(levels.begin() + from, levels.end()), levels.end());
    }
  }
  std::sort(levels.begin(), levels.end());
  levels.erase(std::unique(levels.begin(), levels.end()), levels.end());
  // -0 and 0 are one label, as in unique() and match().
  for (double& v : levels)
    if (v == 0) v = 0.0;
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    double last = std::numeric_limits<double>::quiet_NaN();
    int code = 0;
    for (uword i = i0; i < i1; ++i) {
      const double v = double(x[i]);
      if (v != last) {
        last = v;
        code = int(std::lower_bound(levels.begin(), levels.end(), v) -
                   levels.begin()) + 1;
      }
      codes[i] = code;
    }
  });
  return true;
}

}  // namespace

bool whole_number_codes(const double* x, uword n, std::vector<double>& levels,
                        int* codes, int threads) {
  return codes_of(x, n, levels, codes, threads);
}

bool whole_number_codes(const int* x, uword n, std::vector<double>& levels,
                        int* codes, int threads) {
  return codes_of(x, n, levels, codes, threads);
}

namespace {

#ifdef ZEPHOR_LANES
typedef double lanes2 __attribute__((vector_size(16), aligned(8)));

// The shares of the classes k0, ... k0 + lanes - 1 side by side, their sums
// held in one vector over the block.
template <typename T>
__attribute__((always_inline)) inline void
shares_lanes(const double* __restrict p, uword K, uword len,
             const double* __restrict factor, const uword* __restrict bin,
             double* __restrict out, uword k0) {
  T acc;
  __builtin_memcpy(&acc, out + k0, sizeof(acc));
  for (uword j = 0; j < len; ++j) {
    T pj, fb;
    __builtin_memcpy(&pj, p + size_t(j) * K + k0, sizeof(pj));
    __builtin_memcpy(&fb, factor + size_t(bin[j]) * K + k0, sizeof(fb));
    const T v = pj * fb;
    acc = acc + pj * (1.0 < v ? T{} + 1.0 : v);
  }
  __builtin_memcpy(out + k0, &acc, sizeof(acc));
}

// The same for two groups at once (a and b), each with its own sums: the
// two chains of additions are independent, so that one runs while the other
// waits on its last addition.
template <typename T>
__attribute__((always_inline)) inline void
shares_lanes_two(const double* __restrict p, uword K, uword len,
                 const double* __restrict fa, const uword* __restrict ba,
                 double* __restrict oa, const double* __restrict fb,
                 const uword* __restrict bb, double* __restrict ob, uword k0) {
  T acc_a, acc_b;
  __builtin_memcpy(&acc_a, oa + k0, sizeof(acc_a));
  __builtin_memcpy(&acc_b, ob + k0, sizeof(acc_b));
  for (uword j = 0; j < len; ++j) {
    T pj, ga, gb;
    __builtin_memcpy(&pj, p + size_t(j) * K + k0, sizeof(pj));
    __builtin_memcpy(&ga, fa + size_t(ba[j]) * K + k0, sizeof(ga));
    __builtin_memcpy(&gb, fb + size_t(bb[j]) * K + k0, sizeof(gb));
    const T va = pj * ga, vb = pj * gb;
    acc_a = acc_a + pj * (1.0 < va ? T{} + 1.0 : va);
    acc_b = acc_b + pj * (1.0 < vb ? T{} + 1.0 : vb);
  }
  __builtin_memcpy(oa + k0, &acc_a, sizeof(acc_a));
  __builtin_memcpy(ob + k0, &acc_b, sizeof(acc_b));
}

// One class's shares in a vector's low lane (a vector min, without the
// branch a scalar one compiles to), for groups a and b.
__attribute__((always_inline)) inline void
shares_one_two(const double* __restrict p, uword K, uword len,
               const double* __restrict fa, const uword* __restrict ba,
               double* __restrict oa, const double* __restrict fb,
               const uword* __restrict bb, double* __restrict ob, uword k) {
  lanes2 acc_a = {oa[k], 0.0}, acc_b = {ob[k], 0.0};
  for (uword j = 0; j < len; ++j) {
    const lanes2 pj = {p[size_t(j) * K + k], 0.0};
    const lanes2 ga = {fa[size_t(ba[j]) * K + k], 0.0};
    const lanes2 gb = {fb[size_t(bb[j]) * K + k], 0.0};
    const lanes2 va = pj * ga, vb = pj * gb;
    acc_a = acc_a + pj * (1.0 < va ? lanes2{} + 1.0 : va);
    acc_b = acc_b + pj * (1.0 < vb ? lanes2{} + 1.0 : vb);
  }
  oa[k] = acc_a[0];
  ob[k] = acc_b[0];
}
#endif

#if defined(ZEPHOR_LANES) && defined(ZEPHOR_AVX2)
// A chunk of four classes (TAIL 0), or the last one of the classes left
// (TAIL 1 to 3 classes): loaded with zeros beyond them, stored only where
// they are.
template <int TAIL>
ZEPHOR_AVX2 __attribute__((always_inline)) inline __m256d
band_load(const double* at, __m256i mask) {
  return TAIL == 0   ? _mm256_loadu_pd(at)
         : TAIL == 1 ? _mm256_zextpd128_pd256(_mm_load_sd(at))
         : TAIL == 2 ? _mm256_zextpd128_pd256(_mm_loadu_pd(at))
                     : _mm256_maskload_pd(at, mask);
}

template <int TAIL>
ZEPHOR_AVX2 __attribute__((always_inline)) inline void
band_store(double* at, __m256i mask, __m256d v) {
  if (TAIL == 0)
    _mm256_storeu_pd(at, v);
  else if (TAIL == 1)
    _mm_store_sd(at, _mm256_castpd256_pd128(v));
  else if (TAIL == 2)
    _mm_storeu_pd(at, _mm256_castpd256_pd128(v));
  else
    _mm256_maskstore_pd(at, mask, v);
}

// One item's step of one chunk: acc + p * min(1, p * f).
template <int TAIL>
ZEPHOR_AVX2 __attribute__((always_inline)) inline void
band_step(__m256d& acc, __m256d pj, const double* f, __m256d one,
          __m256i mask) {
  const __m256d v = _mm256_mul_pd(pj, band_load<TAIL>(f, mask));
  acc = _mm256_add_pd(acc, _mm256_mul_pd(pj, _mm256_min_pd(one, v)));
}

// group_shares() of NG groups (one or two) over the same items, for NC
// chunks of four classes from k0 (the last one of TAIL classes where TAIL
// is not 0), all in one pass over the items: every class keeps its own
// chain in item order with the same operations, and the chains side by
// side do not wait on each other's additions. min(1, v) is one vector min,
// which is 1 < v ? 1 : v exactly as group_shares() writes it, NaN included.
// The chains are named variables, not an array, so that they stay in
// registers (NG and NC are at most 2 and 3).
template <int NG, int NC, int TAIL>
ZEPHOR_AVX2 __attribute__((always_inline)) inline void
shares_band(const double* __restrict p, uword K, uword len,
            const double* const* factor, const uword* const* bin,
            double* const* out, uword k0, __m256i mask) {
  constexpr int m0 = NC == 1 ? TAIL : 0, m1 = NC == 2 ? TAIL : 0,
                m2 = NC == 3 ? TAIL : 0;
  const __m256d zero = _mm256_setzero_pd(), one = _mm256_set1_pd(1.0);
  double* oa = out[0] + k0;
  double* ob = out[NG - 1] + k0;
  __m256d a0 = band_load<m0>(oa, mask);
  __m256d a1 = NC > 1 ? band_load<m1>(oa + 4, mask) : zero;
  __m256d a2 = NC > 2 ? band_load<m2>(oa + 8, mask) : zero;
  __m256d b0 = NG > 1 ? band_load<m0>(ob, mask) : zero;
  __m256d b1 = NG > 1 && NC > 1 ? band_load<m1>(ob + 4, mask) : zero;
  __m256d b2 = NG > 1 && NC > 2 ? band_load<m2>(ob + 8, mask) : zero;
  const uword* ba = bin[0];
  const uword* bb = bin[NG - 1];
  const double* fa = factor[0] + k0;
  const double* fb = factor[NG - 1] + k0;
  for (uword j = 0; j < len; ++j) {
    const double* pr = p + size_t(j) * K + k0;
    const __m256d p0 = band_load<m0>(pr, mask);
    const __m256d p1 = NC > 1 ? band_load<m1>(pr + 4, mask) : zero;
    const __m256d p2 = NC > 2 ? band_load<m2>(pr + 8, mask) : zero;
    const double* ra = fa + size_t(ba[j]) * K;
    band_step<m0>(a0, p0, ra, one, mask);
    if (NC > 1) band_step<m1>(a1, p1, ra + 4, one, mask);
    if (NC > 2) band_step<m2>(a2, p2, ra + 8, one, mask);
    if (NG > 1) {
      const double* rb = fb + size_t(bb[j]) * K;
      band_step<m0>(b0, p0, rb, one, mask);
      if (NC > 1) band_step<m1>(b1, p1, rb + 4, one, mask);
      if (NC > 2) band_step<m2>(b2, p2, rb + 8, one, mask);
    }
  }
  band_store<m0>(oa, mask, a0);
  if (NC > 1) band_store<m1>(oa + 4, mask, a1);
  if (NC > 2) band_store<m2>(oa + 8, mask, a2);
  if (NG > 1) {
    band_store<m0>(ob, mask, b0);
    if (NC > 1) band_store<m1>(ob + 4, mask, b1);
    if (NC > 2) band_store<m2>(ob + 8, mask, b2);
  }
}

// The shares of NG groups over the len items of a block, twelve classes at
// a time and then the classes left.
template <int NG>
ZEPHOR_AVX2 void shares_avx2(const double* __restrict p, uword K, uword len,
                             const double* const* factor,
                             const uword* const* bin, double* const* out) {
  // Three classes of the last chunk (the other tails need no mask).
  const __m256i mask = _mm256_setr_epi64x(-1, -1, -1, 0);
  uword k0 = 0;
  for (; K - k0 > 12; k0 += 12)
    shares_band<NG, 3, 0>(p, K, len, factor, bin, out, k0, mask);
  const uword left = K - k0;
  switch (left) {
#define ZEPHOR_BAND(n, NC, TAIL) \
  case n: shares_band<NG, NC, TAIL>(p, K, len, factor, bin, out, k0, mask); break;
    ZEPHOR_BAND(1, 1, 1) ZEPHOR_BAND(2, 1, 2) ZEPHOR_BAND(3, 1, 3)
    ZEPHOR_BAND(4, 1, 0) ZEPHOR_BAND(5, 2, 1) ZEPHOR_BAND(6, 2, 2)
    ZEPHOR_BAND(7, 2, 3) ZEPHOR_BAND(8, 2, 0) ZEPHOR_BAND(9, 3, 1)
    ZEPHOR_BAND(10, 3, 2) ZEPHOR_BAND(11, 3, 3) ZEPHOR_BAND(12, 3, 0)
#undef ZEPHOR_BAND
    default: break;
  }
}
#endif

// group_shares() of two groups a and b over the same items, each group's
// sums with the very operations and order of group_shares().
ZEPHOR_WIDE
void group_shares_two(const double* __restrict p, uword K, uword len,
                      const double* __restrict fa, const uword* __restrict ba,
                      double* __restrict oa, const double* __restrict fb,
                      const uword* __restrict bb, double* __restrict ob);

// One group's shares of the len items of a block (p class-minor, K apart):
// every class keeps its own chain in item order, so that wider vectors
// across the classes give the same sums; the min is written as the
// comparison std::min makes, which a vector min repeats exactly, NaN
// included.
ZEPHOR_WIDE
void group_shares(const double* __restrict p, uword K, uword len,
                  const double* __restrict factor,
                  const uword* __restrict bin, double* __restrict out) {
  uword k0 = 0;
#ifdef ZEPHOR_LANES
  // Four classes at a time, then two side by side, then one in a vector's
  // low lane (a vector min, without the branch a scalar one compiles to).
  for (; k0 + 4 <= K; k0 += 4)
    shares_lanes<wide4>(p, K, len, factor, bin, out, k0);
  if (k0 + 2 <= K) {
    shares_lanes<lanes2>(p, K, len, factor, bin, out, k0);
    k0 += 2;
  }
  for (uword k = k0; k < K; ++k) {
    lanes2 acc = {out[k], 0.0};
    for (uword j = 0; j < len; ++j) {
      const lanes2 pj = {p[size_t(j) * K + k], 0.0};
      const lanes2 fb = {factor[size_t(bin[j]) * K + k], 0.0};
      const lanes2 v = pj * fb;
      acc = acc + pj * (1.0 < v ? lanes2{} + 1.0 : v);
    }
    out[k] = acc[0];
  }
#else
  for (uword k = k0; k < K; ++k) {
    double acc = out[k];
    for (uword j = 0; j < len; ++j) {
      const double pj = p[size_t(j) * K + k];
      const double v = pj * factor[size_t(bin[j]) * K + k];
      acc += pj * (1.0 < v ? 1.0 : v);
    }
    out[k] = acc;
  }
#endif
}

void group_shares_two(const double* __restrict p, uword K, uword len,
                      const double* __restrict fa, const uword* __restrict ba,
                      double* __restrict oa, const double* __restrict fb,
                      const uword* __restrict bb, double* __restrict ob) {
#ifdef ZEPHOR_LANES
  uword k0 = 0;
  for (; k0 + 4 <= K; k0 += 4)
    shares_lanes_two<wide4>(p, K, len, fa, ba, oa, fb, bb, ob, k0);
  if (k0 + 2 <= K) {
    shares_lanes_two<lanes2>(p, K, len, fa, ba, oa, fb, bb, ob, k0);
    k0 += 2;
  }
  for (uword k = k0; k < K; ++k)
    shares_one_two(p, K, len, fa, ba, oa, fb, bb, ob, k);
#else
  group_shares(p, K, len, fa, ba, oa);
  group_shares(p, K, len, fb, bb, ob);
#endif
}

}  // namespace

namespace {

// A bin number that indexes a density of n_bins bins (NaN and R's NA do not).
inline bool bin_within(double b, uword n_bins) {
  return b >= 0 && b < double(n_bins);
}
inline bool bin_within(int b, uword n_bins) {
  return b >= 0 && uword(b) < n_bins;
}

}  // namespace

template <typename Bin>
bool smoother_shares(const double* p, uword K, uword n, const Bin* bins,
                     uword G, const double* density, uword n_bins,
                     const double* peak, const double* weight, double* out,
                     int threads) {
  // Every bin's factor peak / (weight s) per group and class (0 where s is
  // not positive, or for a class without weight), so that the items need
  // no division: bins x classes per group.
  std::vector<double> factor(size_t(n_bins) * G * K, 0.0);
  for (uword g = 0; g < G; ++g)
    for (uword k = 0; k < K; ++k)
      for (uword b = 0; b < n_bins; ++b) {
        const double s = density[b + size_t(n_bins) * (g + size_t(G) * k)];
        double& f = factor[(size_t(g) * n_bins + b) * K + k];
        // Capped: an infinite factor (a density below ~1e-308) would make
        // the share of an item without membership 0 * Inf = NaN.
        f = !(weight[k] > 0) ? 0.0 : (s <= 0 ? 0.0 : std::min(peak[g] / (weight[k] * s),
                                                               std::numeric_limits<double>::max()));
      }
  // Fixed blocks of items, their partial sums added in block order.
  const uword n_blocks = blocks_of(n, item_block);
  std::vector<double> partial(size_t(n_blocks) * G * K, 0.0);
  const int t = threads_for(4.0 * n * K * G, threads);
  // Every worker's bin numbers of a block for two groups, made before the
  // parallel loop.
  std::vector<uword> block_bins(size_t(std::max(t, 1)) * 2 * item_block);
  // The bins are checked as they are read (one pass over them, not two): a
  // bin out of range reads bin 0 instead, and its block is marked.
  std::vector<unsigned char> bad(n_blocks, 0);
  constexpr bool in_place =
      std::is_same<Bin, int>::value && sizeof(int) == sizeof(uword);
#if defined(ZEPHOR_LANES) && defined(ZEPHOR_AVX2)
  const bool avx2 = __builtin_cpu_supports("avx2");
#endif
  for_blocks(0, n_blocks, t, [&](size_t blk, int worker) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    double* part = partial.data() + size_t(blk) * G * K;
    uword* bin = block_bins.data() + size_t(worker) * 2 * item_block;
    bool ok = true;
    // A group's bins of the block as the sums read them: integer bins that
    // are all within range are read where they are (non-negative ints have
    // the bits of the same unsigned numbers), after a check without stores;
    // others are converted into the worker's buffer, a bad one as bin 0.
    auto read_bins = [&](uword g, uword* to) -> const uword* {
      const Bin* bg = bins + size_t(g) * n;
      if (in_place) {
        // The largest bin and the sign bits of all, in a loop that
        // vectorises (a test per bin does not).
        uword top = 0;
        unsigned sign = 0;
        for (uword i = i0; i < i1; ++i) {
          top = std::max(top, uword(bg[i]));
          sign |= unsigned(bg[i]);
        }
        if (!(sign >> 31) && top < n_bins)
          return reinterpret_cast<const uword*>(bg + i0);
      }
      for (uword i = i0; i < i1; ++i) {
        const bool in = bin_within(bg[i], n_bins);
        to[i - i0] = in ? uword(bg[i]) : 0;
        ok &= in;
      }
      return to;
    };
    // Groups two at a time, then the last one alone.
    uword g = 0;
#if defined(ZEPHOR_LANES) && defined(ZEPHOR_AVX2)
    if (avx2) {
      for (; g + 2 <= G; g += 2) {
        const uword* bb[2] = {read_bins(g, bin), read_bins(g + 1, bin + item_block)};
        const double* fb[2] = {factor.data() + size_t(g) * n_bins * K,
                               factor.data() + size_t(g + 1) * n_bins * K};
        double* ob[2] = {part + size_t(g) * K, part + size_t(g + 1) * K};
        shares_avx2<2>(p + size_t(i0) * K, K, i1 - i0, fb, bb, ob);
      }
      if (g < G) {
        const uword* bb[1] = {read_bins(g, bin)};
        const double* fb[1] = {factor.data() + size_t(g) * n_bins * K};
        double* ob[1] = {part + size_t(g) * K};
        shares_avx2<1>(p + size_t(i0) * K, K, i1 - i0, fb, bb, ob);
      }
      bad[blk] = !ok;
      return;
    }
#endif
    for (; g + 2 <= G; g += 2) {
      const uword* ba = read_bins(g, bin);
      const uword* bb = read_bins(g + 1, bin + item_block);
      group_shares_two(p + size_t(i0) * K, K, i1 - i0,
                       factor.data() + size_t(g) * n_bins * K, ba,
                       part + size_t(g) * K,
                       factor.data() + size_t(g + 1) * n_bins * K,
                       bb, part + size_t(g + 1) * K);
    }
    if (g < G) {
      const uword* ba = read_bins(g, bin);
      group_shares(p + size_t(i0) * K, K, i1 - i0,
                   factor.data() + size_t(g) * n_bins * K, ba,
                   part + size_t(g) * K);
    }
    bad[blk] = !ok;
  });
  for (unsigned char b : bad)
    if (b) return false;
  for (uword g = 0; g < G; ++g)
    for (uword k = 0; k < K; ++k) {
      double sum = 0;
      for (uword blk = 0; blk < n_blocks; ++blk)
        sum += partial[(size_t(blk) * G + g) * K + k];
      out[g + G * k] = sum;
    }
  return true;
}

template bool smoother_shares(const double*, uword, uword, const double*,
                              uword, const double*, uword, const double*,
                              const double*, double*, int);
template bool smoother_shares(const double*, uword, uword, const int*, uword,
                              const double*, uword, const double*,
                              const double*, double*, int);

}  // namespace zephor
