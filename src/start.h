// The native pieces of the modelling layer outside its loop (start.cpp).
#ifndef ZEPHOR_START_H
#define ZEPHOR_START_H

#include "zephor.h"

#include <cmath>
#include <cstdint>
#include <vector>

// Loops that are element-wise give the very same values in wider vectors:
// where the compiler can, such a function is built twice and the
// processor's own picks the AVX2 one. AVX2 alone, without FMA, so that no
// product and sum is fused into one rounding.
#if defined(__GNUC__) && !defined(__clang__) && defined(__x86_64__) && \
    defined(__linux__) && defined(__has_attribute)
#if __has_attribute(target_clones)
#define ZEPHOR_WIDE __attribute__((target_clones("avx2", "default")))
// A function written with AVX2's own instructions, called only where the
// processor has them.
#define ZEPHOR_AVX2 __attribute__((target("avx2")))
#endif
#endif
#ifndef ZEPHOR_WIDE
#define ZEPHOR_WIDE
#endif

namespace zephor {

// Standardised values are rounded to 10 decimal places, exactly as R's
// round(z, 10) does (the nearer of the two neighbours on the 1e-10 lattice,
// the even one on a tie; values of 2^17 or more are kept as they are): data
// recorded on a lattice put items exactly on bin edges, and x * 1e150 would
// otherwise move some of them across an edge by a last-bit rounding
// difference of (x - centre) / scale. predict() rounds with the same code.
inline double round10(double v) {
  if (!(std::fabs(v) < 131072.0) || v == 0.0) return v;
  const double a = std::fabs(v), x10 = 1e10 * a;
  // x10 < 2^51, so truncation is floor and the next integer is ceil (the
  // same when x10 is whole: then down == up). Selected without branches,
  // which would be mispredicted every other value.
  const std::int64_t i = static_cast<std::int64_t>(x10);
  const double i10 = static_cast<double>(i);
  const double c10 = i10 == x10 ? i10 : i10 + 1.0;
  const double down = i10 / 1e10, up = c10 / 1e10;
  const double d_up = up - a, d_down = a - down;
  const bool pick_down = (d_down < d_up) | ((d_down == d_up) & ((i & 1) == 0));
  return std::copysign(pick_down ? down : up, v);
}

inline double standardised(double x, double centre, double scale) {
  return round10((x - centre) / scale);
}

// z[i] = standardised(x[i], centre, scale) of n values, four at a time in
// vector registers with the same bits.
void standardise_run(const double* x, double centre, double scale, double* z,
                     uword n);
// y[i] = round10(y[i] - offset) of n values.
void round10_run(double* y, double offset, uword n);

// out (n x p, column-major) = the standardised x.
void standardise(const arma::mat& x, const double* centre, const double* scale,
                 double* out, int threads);

// The order statistics at the 1-based positions pos (increasing, within
// 1..n) of every column of x: out is positions x columns.
void order_statistics(const arma::mat& x, const std::vector<uword>& pos,
                      double* out, int threads);

// out (n x axes) = round(z %*% loadings - offset, 10) of the standardised x
// (x itself when centre is null), offset one value per axis; with ranges,
// the axes' ranges as column_ranges() finds them, from the same pass (out
// null: the ranges alone).
void rotate_items(const arma::mat& x, const double* centre, const double* scale,
                  const arma::mat& loadings, const double* offset, double* out,
                  int threads, BlockRanges* ranges = nullptr);

// The bins, beyond, off and off_blocks of bin_standardised() for the items
// of x on the axes of a rotation (centre, scale, loadings and offset as
// rotate_items() takes them), each axis standardised by axis_centre and
// axis_scale, without a copy of the items on the axes: breaks and groups are
// those of the axes. With ranges (2 x axes), the axes' ranges of
// rotate_items() from the same pass.
void bin_rotated(const arma::mat& x, const double* centre, const double* scale,
                 const arma::mat& loadings, const double* offset,
                 const double* axis_centre, const double* axis_scale,
                 const std::vector<std::vector<double>>& breaks,
                 const std::vector<std::vector<uword>>& groups, int* out,
                 double* beyond, unsigned char* off,
                 std::vector<uword>& off_blocks, int threads,
                 double* ranges = nullptr);

// The bins (n x groups, as bin_items, but as ints: the type that the model
// loop reads in place) of the standardised x, the items of every feature
// beyond the ends of its breaks (beyond, p values), and whether each item
// is beyond them in any feature (off, n flags), with the number of such
// items in every block of item_block items (off_blocks).
void bin_standardised(const arma::mat& x, const double* centre,
                      const double* scale,
                      const std::vector<std::vector<double>>& breaks,
                      const std::vector<std::vector<uword>>& groups,
                      int* out, double* beyond, unsigned char* off,
                      std::vector<uword>& off_blocks, int threads);

// A Gaussian mixture on q standardised features: log weights, means (K x q,
// class-major), and per class either the lower Cholesky factor L of the
// covariance (q x q, column-major) or the variances (q); log_det is
// log det(L) (half the log determinant of the covariance).
struct Mixture {
  uword K = 0, q = 0;
  bool full = true;
  double floor_var = 1e-3;  // a pivot that rounding left at 0 or below
  std::vector<double> log_w, mu, factor, log_det;
  void resize(uword n_classes, uword n_features, bool is_full);
  // Mean and covariance (q x q; diagonal: q variances) of class k.
  void set_class(uword k, const double* mean, const double* cov);
};

// Posteriors (K per item, class-minor, into p) of the items of x under the
// mixture, softened to keep * posterior + (1 - keep) / K. The mixture's
// features are the columns use of x, standardised first by centre and scale
// (none when centre is null) and then by mix_centre and mix_spread.
void mixture_start(const arma::mat& x, const double* centre,
                   const double* scale, const std::vector<uword>& use,
                   const double* mix_centre, const double* mix_spread,
                   const Mixture& mix, double keep, double* p, int threads);

struct EmResult {
  int iter = 0;
  bool done = false;  // the log-likelihood settled within tol
  double loglik = 0;
};

// At most max_iter EM iterations on the m items z (m x q) from the
// memberships r (K x m, class-minor, updated in place); mix ends as the
// mixture of the last memberships. Each class's covariance is shrunk
// towards the pooled variances by prior pseudo-items, plus ridge on its
// diagonal. On R's thread only: it looks for an interrupt between
// iterations.
EmResult mixture_em(const double* z, uword m, double* r,
                    const std::vector<double>& pooled, double prior,
                    double ridge, int max_iter, double tol, Mixture& mix,
                    int threads);

// The EMs of S starts on the same items z (m x q), each from its memberships
// r[s] (K x m, updated in place), run in step over the threads: every start
// has the values it has alone, on any number of threads. mix[s] and res[s]
// receive every start's mixture and result. On R's thread only.
void mixture_em_runs(const double* z, uword m, uword q, double* const* r,
                     uword S, uword K, const std::vector<double>& pooled,
                     bool full, double prior, double ridge, int max_iter,
                     double tol, Mixture* mix, EmResult* res, int threads);

// The k-means runs behind the trial starts of the mixture: run j is
// Hartigan-Wong (at most iter_max iterations) on the items x[j] (m x q,
// column-major) from the centres centres + j K q (K x q, column-major);
// the runs of group g are group_first[g] .. group_first[g + 1] - 1, and
// the group's labels are those of its run of the smallest total (the first
// of equal ones). Start s takes the labels of group start_group[s], or
// fallback (m labels) where that is -1.
struct KmeansTrials {
  const double* const* x;
  const double* centres;
  uword n_jobs;
  const uword* group_first;
  const int* start_group;
  const int* fallback;
  int iter_max;
};

// The trial EMs of S starts on the items z (m x q), start s from the 0/1
// memberships (K x m, zero on entry, into r[s]) of its k-means labels:
// the values of mixture_em_runs from those memberships, with mix[s] and
// res[s] as there. Throws where a k-means run failed. On R's thread only.
void mixture_trials(const double* z, uword m, uword q, uword K,
                    const KmeansTrials& km, double* const* r, uword S,
                    const std::vector<double>& pooled, bool full, double prior,
                    double ridge, int max_iter, double tol, Mixture* mix,
                    EmResult* res, int threads);

// The bins (m x G, group-major, into out) of the items rows (0-based) of
// bins (n x G, column-major); false, with out undefined, where one is not
// a bin number below n_bins. With tissue (n codes within 1..T), ts
// receives the rows' tissues, 0-based.
bool gather_bins(const int* bins, uword n, uword G, const uword* rows,
                 uword m, uword n_bins, uword* out, const int* tissue,
                 uword* ts, int threads);

// The items of every tissue (T counts) of the n codes tissue; false where
// one is not within 1..T (NA is not). Beyond tissue_tally_max tissues on
// the calling thread alone, with one tally.
constexpr uword tissue_tally_max = 65536;
bool tissue_items(const int* tissue, uword n, uword T, double* items,
                  int threads);

// The tissue counts (K x T, class-minor) of the first membership update of
// a start from the memberships p (K x m) of m items whose tissues are ts
// (0-based, below T), out of items of every tissue: every tissue's item
// count times the mean memberships of its items among the m, in double and
// item order as rowsum() adds them, or, for a tissue that has none there,
// the mean of all of them in long double as rowMeans() takes it.
void start_counts(const double* p, uword K, const uword* ts, uword m,
                  uword T, const double* items, double* counts, int threads);

// Whether every one of the n codes lies within 1..T (NA does not).
bool codes_within(const int* codes, uword n, uword T, int threads);

// Memberships (K x n, class-minor) of 1 at every item's class (1-based
// codes in cls; NA leaves the item's column 0) and 0 elsewhere.
void class_indicators(const int* cls, uword n, uword K, double* out,
                      int threads);

// The items x classes memberships of p (classes x items) and every item's
// most likely class (1-based, the first of equal ones; NA where p is NaN).
void memberships_and_classes(const double* p, uword K, uword n, double* memb,
                             int* cls, int threads);

// The most likely class of the items cols (m 0-based item numbers) alone,
// as memberships_and_classes() finds it.
void classes_of_items(const double* p, uword K, const uword* cols, uword m,
                      int* cls);

// From the memberships memb (n x K, column-major) and every item's tissue
// (1-based codes within 1..T): comp (T x K) the sum of every tissue's
// memberships per class, in double and item order (as rowsum() adds them),
// and weight (K) every class's total, in long double and item order (as
// rowSums() adds them). One class per thread, so both have the bits of
// those sums for any thread count. items (T, or nullptr): every tissue's
// count of items.
void tissue_class_sums(const double* memb, uword n, uword K, const int* tissue,
                       uword T, double* comp, double* weight, int* items,
                       int threads);

// For every group g and class k of positive weight (out, groups x classes):
// the sum over items of p(k, i) min(1, p(k, i) peak(g) / (weight(k) s))
// (as p(k, i) min(1, p(k, i) f) with the bin's f = peak / (weight s)),
// s the density of the item's bin (a share of 0 where s <= 0): every item's
// share in its own smoothed density, the trace of the kernel smoother.
// bins: items x groups (0-based bins, doubles or ints, group-major);
// density: bins x groups x classes. False, with out not written, when some
// bin is not from 0 to n_bins - 1 (NaN and NA are not).
template <typename Bin>
bool smoother_shares(const double* p, uword K, uword n, const Bin* bins,
                     uword G, const double* density, uword n_bins,
                     const double* peak, const double* weight, double* out,
                     int threads);

// Tissue labels that are whole numbers as codes: levels receives the
// distinct values of x in increasing order and codes (n) every item's
// 1-based position among them. False, with nothing else done, when some
// value is not a whole number below 1e15 in size.
bool whole_number_codes(const double* x, uword n, std::vector<double>& levels,
                        int* codes, int threads);
bool whole_number_codes(const int* x, uword n, std::vector<double>& levels,
                        int* codes, int threads);

}  // namespace zephor

#endif
