// The fit: outer iterations of a density stage (kernel-smoothed class
// densities over the bins of every feature group, and the item likelihoods
// they give) followed by variational membership updates.
//
// The stages (accumulate, Smoother, ItemUpdates) work on plain arrays and
// know nothing of the whole fit, so that the loops below and the stage
// routines of the entry layer run the very same code; a set of items may be
// a shard of whole tissues whose binned sums are added to the other shards'.
//
// Every value equals what the plain loops give when they run in the
// documented order: sums and products are accumulated in the same order,
// only the loops around them are arranged so that memory is read in storage
// order and nothing that stays fixed during a fit is computed twice.
//
// With several threads, the stages split their work across independent cells
// (groups and lanes of classes for the binning, rows for the smoothing,
// items for the likelihoods and memberships); the one sum that runs through
// all items of a stage, the tissue counts, is a fixed-block reduction
// (threads.h), also on one thread. Every result therefore has the same bits
// for any thread count; with more than one block of items the counts may
// differ from a plain sequential sum in the last bits.
#include "zephor.h"
#include "threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

namespace zephor {
namespace {

// Kernel weights are cached for the whole fit up to this many bytes; beyond
// it they are computed row by row in every density stage.
constexpr double kernel_cache_bytes = 256.0 * 1024 * 1024;

// Items of the inner blocks whose item totals are summed side by side.
constexpr uword inner_block = 256;


// Items whose memberships (classes x items x 8 bytes) are binned together,
// so that every group's task reads them from a shared cache.
constexpr double binning_bytes = 8.0 * 1024 * 1024;

// R's max() of two numbers: NaN when either is.
inline double max_of(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return std::numeric_limits<double>::quiet_NaN();
  return x > y ? x : y;
}

// A membership that is NaN adds nothing to a sum. Adding +0 instead of
// skipping it gives the same bits: such sums start at +0 and never become -0.
inline double defined(double x) { return x == x ? x : 0.0; }

// body(block, worker) over [0, n_blocks) on the threads worth starting for
// the work, the calling thread adding its blocks' work to the poller. An
// interrupt (or anything else the poll raises) stops the loop and is raised
// again once every worker has left it. On exactly t threads.
template <typename Body>
void run_blocks_on(uword n_blocks, int t, double block_work,
                   WorkPoller& poller, Body&& body) {
  std::exception_ptr raised;
  for_blocks(0, n_blocks, t, body, [&]() -> bool {
    try {
      poller.add(block_work * t);
    } catch (...) {
      raised = std::current_exception();
      return true;
    }
    return false;
  });
  if (raised) std::rethrow_exception(raised);
}

// On as many of the threads as the work pays for.
template <typename Body>
void run_blocks(uword n_blocks, double block_work, int threads,
                WorkPoller& poller, Body&& body) {
  run_blocks_on(n_blocks, threads_for(block_work * n_blocks, threads),
                block_work, poller, std::forward<Body>(body));
}

}  // namespace

// ---------------------------------------------------------------- bins --

void BinnedSums::prepare(uword groups, uword bins, uword classes,
                         int threads) {
  n_groups = groups;
  n_bins = bins;
  n_classes = classes;
  const uword G = groups, C = classes;
  // Lanes of classes when there are far fewer binning tasks (one per group,
  // plus the class weights) than threads. A task costs about the same for
  // any number of classes, since every task reads every item's memberships,
  // so lanes pay only when threads would otherwise sit idle. One lane (the
  // plain layout) on one thread.
  uword lanes = 1;
  if (threads > 1 && 2 * (G + 1) <= uword(threads))
    lanes = std::max<uword>(1, std::min<uword>(C, uword(threads) / (G + 1)));
  lane.resize(lanes + 1);
  for (uword l = 0; l <= lanes; ++l) lane[l] = C * l / lanes;
  binned.resize(size_t(G) * bins * C);
  class_weight.resize(C);
}

void BinnedSums::to_array(double* out) const {
  const uword G = n_groups, B = n_bins, C = n_classes;
  const uword lanes = lane.size() - 1;
  for (uword g = 0; g < G; ++g)
    for (uword l = 0; l < lanes; ++l) {
      const uword c0 = lane[l], w = lane[l + 1] - c0;
      const double* from = binned.data() + size_t(g) * B * C + size_t(B) * c0;
      for (uword b = 0; b < B; ++b)
        for (uword c = 0; c < w; ++c)
          out[b + size_t(B) * (g + size_t(G) * (c0 + c))] = from[size_t(b) * w + c];
    }
}

void BinnedSums::from_array(const double* in) {
  const uword G = n_groups, B = n_bins, C = n_classes;
  const uword lanes = lane.size() - 1;
  for (uword g = 0; g < G; ++g)
    for (uword l = 0; l < lanes; ++l) {
      const uword c0 = lane[l], w = lane[l + 1] - c0;
      double* to = binned.data() + size_t(g) * B * C + size_t(B) * c0;
      for (uword b = 0; b < B; ++b)
        for (uword c = 0; c < w; ++c)
          to[size_t(b) * w + c] = in[b + size_t(B) * (g + size_t(G) * (c0 + c))];
    }
}

bool convert_bins(const arma::mat& bin_index, uword n_bins, uword* bins,
                  int threads, WorkPoller& poller) {
  const uword n = bin_index.n_rows, G = bin_index.n_cols, B = n_bins;
  if (n == 0 || G == 0) return true;
  std::vector<unsigned char> bad(size_t(std::max(threads, 1)) * 64, 0);
  const uword n_blocks = (n + item_block - 1) / item_block;
  run_blocks(n_blocks, double(item_block) * G, threads, poller,
             [&](size_t blk, int worker) {
               const uword i0 = blk * item_block;
               const uword i1 = std::min(n, i0 + item_block);
               bool any = false;
               for (uword g = 0; g < G; ++g) {
                 const double* col = bin_index.colptr(g);
                 uword* out = bins + size_t(g) * n;
                 for (uword i = i0; i < i1; ++i) {
                   const uword b = to_index(col[i]);
                   any |= (b >= B);
                   out[i] = b;
                 }
               }
               bad[size_t(worker) * 64] |= any;
             });
  for (size_t w = 0; w < bad.size(); w += 64)
    if (bad[w]) return false;
  return true;
}

bool bins_in_range(const int* bins, size_t n, uword n_bins, int threads,
                   WorkPoller& poller) {
  constexpr size_t block = size_t(item_block) * 8;
  const size_t n_blocks = (n + block - 1) / block;
  const long long B = n_bins;
  std::vector<unsigned char> bad(size_t(std::max(threads, 1)) * 64, 0);
  run_blocks(n_blocks, double(block), threads, poller,
             [&](size_t blk, int worker) {
               const size_t i1 = std::min(n, (blk + 1) * block);
               bool any = false;
               for (size_t i = blk * block; i < i1; ++i)
                 any |= (bins[i] < 0) | (static_cast<long long>(bins[i]) >= B);
               bad[size_t(worker) * 64] |= any;
             });
  for (size_t w = 0; w < bad.size(); w += 64)
    if (bad[w]) return false;
  return true;
}

std::vector<std::vector<uword>> group_features(const arma::colvec& group_label,
                                               const arma::colvec& group_values) {
  // A NaN label belongs nowhere.
  const uword G = group_values.n_elem;
  std::vector<std::vector<uword>> features(G);
  const double* values = group_values.memptr();
  for (uword f = 0; f < group_label.n_elem; ++f) {
    const double label = group_label[f];
    const double* at = std::lower_bound(values, values + G, label);
    if (at != values + G && *at == label) features[at - values].push_back(f);
  }
  return features;
}

// Membership of every class in every bin of every group, and the class
// weights: tasks of one group and one lane of classes each (the class
// weights are one more task), run over blocks of items in item order.
void accumulate(const uword* bins_of, uword n, const arma::mat& p,
                BinnedSums& sums, int threads, WorkPoller& poller) {
  const uword C = sums.n_classes, G = sums.n_groups, B = sums.n_bins;
  const std::vector<uword>& lane = sums.lane;
  double* class_weight = sums.class_weight.data();
  const uword lanes = lane.size() - 1;
  const uword cw_rows = std::min(C, p.n_rows);
  std::fill(sums.class_weight.begin(), sums.class_weight.end(), 0.0);
  std::fill(sums.binned.begin(), sums.binned.end(), 0.0);

  const uword n_tasks = (C > 0 ? G + 1 : 1) * lanes;
  const uword per_block = std::max<uword>(
      inner_block,
      static_cast<uword>(binning_bytes / (8.0 * std::max<uword>(C, 1))));
  const uword n_blocks = C > 0 ? (n + per_block - 1) / per_block : 0;
  // Without groups nothing has checked that p has a column per item.
  const uword cw_cols = std::min(n, p.n_cols);
  const int t = threads_for(double(n) * (G + 1) * C, threads);
  for (uword blk = 0; blk < n_blocks; ++blk) {
    const uword i0 = blk * per_block, i1 = std::min(n, i0 + per_block);
    for_blocks(0, n_tasks, t, [&](size_t task, int) {
      const uword g = task / lanes, l = task % lanes;
      const uword c0 = lane[l], w = lane[l + 1] - c0;
      if (g == G) {
        // Class weights, over the block's columns, all classes in one task:
        // lanes would write neighbouring sums on every item.
        if (l != 0) return;
        for (uword i = i0; i < std::min(i1, cw_cols); ++i) {
          const double* col = p.colptr(i);
          ZEPHOR_SIMD
          for (uword c = 0; c < cw_rows; ++c) class_weight[c] += defined(col[c]);
        }
        return;
      }
      double* bw_g = sums.binned.data() + size_t(g) * B * C + size_t(B) * c0;
      const uword* bins = bins_of + size_t(g) * n;
      for (uword i = i0; i < i1; ++i) {
        const double* pc = p.colptr(i) + c0;
        double* bw = bw_g + size_t(bins[i]) * w;
        ZEPHOR_SIMD
        for (uword c = 0; c < w; ++c) bw[c] += defined(pc[c]);
      }
    });
    poller.add(double(i1 - i0) * (G + 1) * C);
  }
  // Class weights also count the columns of p beyond the items.
  for (uword j = n_blocks > 0 ? cw_cols : 0; j < p.n_cols; ++j) {
    const double* col = p.colptr(j);
    ZEPHOR_SIMD
    for (uword c = 0; c < cw_rows; ++c) class_weight[c] += defined(col[c]);
  }
  if (C == 0 || n == 0) poller.add(double(p.n_elem));
}

// ------------------------------------------------------------- kernel --

// Weights between bin r and the live bins of group g, in bin order.
void Smoother::kernel_row(uword g, uword r, double* row) const {
  const std::vector<uword>& feat = features_[g];
  const uword m = feat.size();
  const arma::mat& P = precision_[g];
  const arma::mat& bc = coords_;
  const std::vector<uword>& live = live_[g];
  for (uword j = 0; j < live.size(); ++j) {
    const uword s = live[j];
    double q = 0.0;
    for (uword j = 0; j < m; ++j) {
      const double dj = bc.at(r, feat[j]) - bc.at(s, feat[j]);
      double t = 0.0;
      for (uword k = 0; k < m; ++k)
        t += P.at(j, k) * (bc.at(r, feat[k]) - bc.at(s, feat[k]));
      q += dj * t;
    }
    row[j] = std::exp(-0.5 * q);  // NaN: the pair contributes nothing
  }
}

void Smoother::prepare(const std::vector<std::vector<uword>>& features,
                       const arma::mat& kernel_precision,
                       const arma::mat& bin_coords, uword n_bins, int threads,
                       WorkPoller& poller) {
  features_ = features;
  n_bins_ = n_bins;
  const uword G = features_.size(), B = n_bins;
  precision_.resize(G);
  sqrt_det_.resize(G);
  for (uword g = 0; g < G; ++g) {
    const arma::uvec idx = arma::conv_to<arma::uvec>::from(features_[g]);
    precision_[g] = kernel_precision.submat(idx, idx);
    sqrt_det_[g] = std::sqrt(arma::det(precision_[g]));
  }
  // Only the rows of the bins and the columns of the groups' features are
  // read; the other columns are kept empty.
  uword width = 0;
  for (const std::vector<uword>& feat : features_)
    for (uword f : feat) width = std::max(width, f + 1);
  coords_.set_size(B, width);
  coords_.fill(arma::datum::nan);
  // Without bins coords_ has no memory, and a column pointer into it would
  // bind a reference to null.
  if (B > 0)
    for (const std::vector<uword>& feat : features_)
      for (uword f : feat)
        std::copy(bin_coords.colptr(f), bin_coords.colptr(f) + B, coords_.colptr(f));

  live_.assign(G, {});
  live_pos_.assign(size_t(G) * B, bad_index);
  for (uword g = 0; g < G; ++g)
    for (uword r = 0; r < B; ++r) {
      bool live = true;
      for (uword f : features_[g]) live = live && !std::isnan(coords_.at(r, f));
      if (!live) continue;
      live_pos_[size_t(g) * B + r] = live_[g].size();
      live_[g].push_back(r);
    }
  kernel_at_.assign(G + 1, 0);
  for (uword g = 0; g < G; ++g)
    kernel_at_[g + 1] = kernel_at_[g] + live_[g].size() * live_[g].size();
  live_mean_ = 0;
  for (uword g = 0; g < G; ++g)
    live_mean_ += double(live_[g].size()) * live_[g].size() / (double(G) * B);
  const double cache = double(kernel_at_[G]) * sizeof(double);
  if (cache <= kernel_cache_bytes) {
    kernel_.reset(kernel_at_[G]);
    size_t widest = 1;
    for (const std::vector<uword>& feat : features_)
      widest = std::max(widest, feat.size());
    run_blocks(size_t(G) * B, double(B) * widest * widest * 4, threads, poller,
               [&](size_t task, int) {
                 const uword g = task / B, r = task % B;
                 const uword at = live_pos_[task];
                 if (at == bad_index) return;
                 kernel_row(g, r,
                            kernel_.data() + kernel_at_[g] + at * live_[g].size());
               });
  } else {
    rows_.resize(size_t(std::max(threads, 1)) * B);
  }
}

// Smoothing and normalisation, row by row of every group.
void Smoother::smooth(const BinnedSums& sums, double* density, double* fs,
                      int threads, WorkPoller& poller) {
  const uword C = sums.n_classes, G = features_.size(), B = n_bins_;
  const std::vector<uword>& lane = sums.lane;
  const uword lanes = lane.size() - 1;
  // Every worker's sums on cache lines of their own.
  const uword stride = (C + 7) / 8 * 8 + 8;
  acc_.resize(size_t(std::max(threads, 1)) * stride);
  if (kernel_.empty()) rows_.resize(size_t(std::max(threads, 1)) * B);
  const double* class_weight = sums.class_weight.data();
  run_blocks(size_t(G) * B, live_mean_ * (C + 1), threads, poller,
             [&](size_t task, int worker) {
    const uword g = task / B, r = task % B;
    double* acc = acc_.data() + size_t(worker) * stride;
    std::fill(acc, acc + C, 0.0);
    // A bin that is not live has only NaN weights: its sums stay 0.
    const uword at = live_pos_[task];
    const std::vector<uword>& live = live_[g];
    const uword L = at == bad_index ? 0 : live.size();
    const double* w = nullptr;
    if (L == 0) {
    } else if (!kernel_.empty()) {
      w = kernel_.data() + kernel_at_[g] + at * L;
    } else {
      double* row = rows_.data() + size_t(worker) * B;
      kernel_row(g, r, row);
      w = row;
    }
    const double* bw_g = sums.binned.data() + size_t(g) * B * C;
    for (uword l = 0; l < lanes; ++l) {
      const uword c0 = lane[l], width = lane[l + 1] - c0;
      const double* bw_l = bw_g + size_t(B) * c0;
      double* acc_l = acc + c0;
      for (uword j = 0; j < L; ++j) {
        const double ws = w[j];
        if (std::isnan(ws)) continue;
        const double* bw = bw_l + size_t(live[j]) * width;
        ZEPHOR_SIMD
        for (uword c = 0; c < width; ++c) acc_l[c] += ws * bw[c];
      }
    }
    double* dens = density + (size_t(g) * B + r) * C;
    for (uword c = 0; c < C; ++c) {
      const double cw = class_weight[c];
      // An empty class stays empty instead of becoming 0 * inf.
      dens[c] = cw == 0.0 ? 0.0 : acc[c] * (sqrt_det_[g] / cw);
      if (fs != nullptr) fs[r + size_t(B) * (g + size_t(G) * c)] = dens[c];
    }
  });
}

// --------------------------------------------------------- likelihoods --

namespace {

// Products over the groups of the densities at the bins of n items (their
// bins item after item), from 1 in group order; W classes at a time kept in
// registers.
template <int W>
void multiply_run(double* lik, const double* density, const uword* bin,
                  uword n_groups, uword n_bins, uword n_classes, uword c0,
                  uword n) {
  for (uword i = 0; i < n; ++i) {
    double acc[W];
    for (int c = 0; c < W; ++c) acc[c] = 1.0;
    const uword* bins = bin + size_t(i) * n_groups;
    for (uword g = 0; g < n_groups; ++g) {
      const double* dens =
          density + (size_t(g) * n_bins + bins[g]) * n_classes + c0;
      for (int c = 0; c < W; ++c) acc[c] *= dens[c];
    }
    double* li = lik + size_t(i) * n_classes + c0;
    for (int c = 0; c < W; ++c) li[c] = acc[c];
  }
}

constexpr uword product_width = 16;
using Multiplier = void (*)(double*, const double*, const uword*, uword, uword,
                            uword, uword, uword);
template <int... W>
struct Multipliers {
  static constexpr Multiplier table[sizeof...(W)] = {&multiply_run<W>...};
};
template <int... W>
constexpr Multiplier Multipliers<W...>::table[sizeof...(W)];
using Products =
    Multipliers<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>;

}  // namespace

// Likelihood of every item under every class: the product over groups,
// kept item by item for the updates.
void ItemUpdates::likelihoods(const uword* bins_of, uword n, uword G, uword B,
                              uword C, const double* density, int threads,
                              WorkPoller& poller) {
  if (buffer_ != nullptr && buffer_n_ == size_t(n) * C) {
    lik_.reset(0);
    lik_data_ = buffer_;
  } else {
    lik_.reset(size_t(n) * C);
    lik_data_ = lik_.data();
  }
  if (C == 0) return;
  const uword n_blocks = (n + item_block - 1) / item_block;
  const int t = std::max(threads, 1);
  block_bins_.resize(size_t(t) * item_block * G);
  run_blocks(n_blocks, double(item_block) * (G + 1) * C, threads, poller,
             [&](size_t blk, int worker) {
    const uword i0 = blk * item_block, len = std::min(n, i0 + item_block) - i0;
    // The block's bins item after item, from the columns of the groups.
    uword* bins = block_bins_.data() + size_t(worker) * item_block * G;
    for (uword g = 0; g < G; ++g) {
      const uword* from = bins_of + size_t(g) * n + i0;
      for (uword j = 0; j < len; ++j) bins[size_t(j) * G + g] = from[j];
    }
    for (uword c0 = 0; c0 < C; c0 += product_width) {
      const uword w = std::min(product_width, C - c0);
      Products::table[w - 1](lik_data_ + size_t(i0) * C, density,
                             bins, G, B, C, c0, len);
    }
  });
}

void ItemUpdates::write_likelihoods(arma::mat& f, int threads,
                                    WorkPoller& poller) const {
  const uword n = f.n_rows, C = f.n_cols;
  if (C == 0) return;
  const uword n_blocks = (n + item_block - 1) / item_block;
  const double* lik = lik_data_;
  run_blocks(n_blocks, double(item_block) * C, threads, poller,
             [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    for (uword c = 0; c < C; ++c) {
      double* fc = f.colptr(c);
      for (uword i = i0; i < i1; ++i) fc[i] = lik[size_t(i) * C + c];
    }
  });
}

// ------------------------------------------------------------- updates --

void ItemUpdates::prepare(const arma::colvec& tl, uword n, uword T, uword C,
                          const arma::colvec& alpha, const arma::mat& p,
                          int threads, WorkPoller& poller) {
  // Every read of the update is in bounds, or the update fails as the first
  // out-of-bounds read would.
  if (C > 0) {
    if (T > 0 && alpha.n_elem < C)
      fail_bounds("Mat::operator(): index out of bounds");
    if (n > 0) {
      if (tl.n_elem < n || C > p.n_rows || n > p.n_cols)
        fail_bounds("Mat::operator(): index out of bounds");
    }
  }
  n_items_ = n;
  n_classes_ = C;
  n_tissues_ = T;
  alpha_ = alpha.memptr();
  tissue_.resize(n);
  counted_in_.resize(n);
  const int t = std::max(threads, 1);
  if (C > 0 && n > 0) {
    // Every bad label fails alike, so it is enough to know there is one.
    std::vector<unsigned char> bad(t, 0);
    const uword n_blocks = (n + item_block - 1) / item_block;
    run_blocks(n_blocks, double(item_block) * 4, threads, poller,
               [&](size_t blk, int worker) {
      const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
      unsigned char is_bad = 0;
      for (uword i = i0; i < i1; ++i) {
        const double label = tl[i];
        const uword k = to_index(label);
        is_bad |= (k >= T);
        tissue_[i] = k;
        counted_in_[i] = (label == double(k)) ? k : bad_index;
      }
      bad[worker] |= is_bad;
    });
    for (unsigned char b : bad)
      if (b) fail_bounds("Mat::operator(): index out of bounds");
  }
  const uword n_blocks = (n + item_block - 1) / item_block;
  update_threads_ = threads_for(double(n_blocks) * item_block * C * 3, threads);
  // With few tissues, every item's memberships are counted as soon as they
  // are made, into a worker's sums of the block's tissues (in its first-level
  // cache); else block by block, by tissue.
  if (C > 0) counter_.prepare(counted_in_, C, T, true, threads);
  if (counter_.itemwise())
    tissue_sums_.resize(size_t(t) * (size_t(T) * C + 8));
  tissue_count_.zeros(C, T);
  next_count_.zeros(C, T);
  weight_.resize(size_t(C) * T);
  counts_ready_ = false;
  ready_ = true;
}

void ItemUpdates::update(arma::mat& p, arma::mat& a, double* a_copy,
                         int threads, WorkPoller& poller, ItemTerms* terms) {
  (void)threads;
  const uword n = n_items_, C = n_classes_, T = n_tissues_;
  if (C == 0) return;

  // Tissue counts of the memberships entering this update. After the first
  // update they were summed while the previous update normalised.
  if (!counts_ready_) {
    run_blocks_on(counter_.blocks(), update_threads_, double(item_block) * C,
                  poller, [&](size_t blk, int worker) {
                    if (!counter_.itemwise()) {
                      counter_.sum_block(blk, p.memptr(), p.n_rows);
                      return;
                    }
                    double* sums = worker_sums(worker);
                    counter_.start_block(blk, sums);
                    const uword i0 = blk * item_block;
                    const uword i1 = std::min(n, i0 + item_block);
                    for (uword i = i0; i < i1; ++i) count_item(i, p.colptr(i), sums);
                    counter_.finish_block(blk, sums);
                  });
    counter_.add_to(tissue_count_);
    counts_ready_ = true;
  } else {
    tissue_count_.swap(next_count_);
  }

  for (uword c = 0; c < C; ++c)
    for (uword k = 0; k < T; ++k) {
      const double value = alpha_[c] + tissue_count_.at(c, k);
      a.at(c, k) = value;
      if (a_copy != nullptr) a_copy[size_t(k) * C + c] = value;
      weight_[size_t(k) * C + c] = std::exp(digamma(value));
    }
  const ObjectiveWeights* term_w = terms != nullptr ? terms->weights() : nullptr;
  const double* term_weight = term_w != nullptr ? term_w->weight.data() : nullptr;
  if (terms != nullptr) terms->start(n, C, threads);

  next_count_.zeros();
  const uword R = p.n_rows;
  double* pm = p.memptr();
  const uword n_blocks = (n + item_block - 1) / item_block;
  const double block_work = double(item_block) * C * 3;
  const bool count_each = counter_.itemwise();
  auto memberships = [&](size_t blk, int worker) {
    const uword b0 = blk * item_block, b1 = std::min(n, b0 + item_block);
    double total[inner_block];
    double* sums = count_each ? worker_sums(worker) : nullptr;
    if (count_each) counter_.start_block(blk, sums);
    bool lost = false, again = false;
    for (uword i0 = b0; i0 < b1; i0 += inner_block) {
      const uword len = std::min(inner_block, b1 - i0);
      double* pb = pm + size_t(i0) * R;
      for (uword j = 0; j < len; ++j) {
        const double* w = weight_.data() + size_t(tissue_[i0 + j]) * C;
        const double* li = lik_data_ + size_t(i0 + j) * C;
        double* col = pb + size_t(j) * R;
        ZEPHOR_SIMD
        for (uword c = 0; c < C; ++c) col[c] = w[c] * li[c];
      }
      // Item totals in class order; the items of a block are independent,
      // so their sums run side by side.
      std::fill(total, total + len, 0.0);
      for (uword c = 0; c < C; ++c)
        for (uword j = 0; j < len; ++j) total[j] += pb[size_t(j) * R + c];
      for (uword j = 0; j < len; ++j) {
        double* col = pb + size_t(j) * R;
        const double s = total[j];
        ZEPHOR_SIMD
        for (uword c = 0; c < C; ++c) col[c] = col[c] / s;
        if (count_each) count_item(i0 + j, col, sums);
      }
      if (term_weight != nullptr) {
        // The items' terms of the objective and a look for NaN, while their
        // likelihoods and memberships are in cache.
        for (uword j = 0; j < len; ++j) {
          // A membership x / s can be NaN only where the item's total s is
          // 0 or not finite: only such items are looked at.
          const double s = total[j];
          if (!(std::isfinite(s) && s != 0.0)) {
            const double* col = pb + size_t(j) * R;
            for (uword c = 0; c < C; ++c) lost |= std::isnan(col[c]);
          }
          const double* li = lik_data_ + size_t(i0 + j) * C;
          const double* wt = term_weight + size_t(tissue_[i0 + j]) * C;
          double tot = 0.0;
          for (uword c = 0; c < C; ++c) tot += li[c] * wt[c];
          const double v = std::log(tot);
          again |= !std::isfinite(v);
          terms->ll[i0 + j] = v;
        }
      }
    }
    if (term_weight != nullptr) {
      if (again && !lost) {
        double* x = terms->scratch(worker);
        for (uword i = b0; i < b1; ++i)
          if (!std::isfinite(terms->ll[i]))
            terms->ll[i] = log_domain_term(*terms->input, *term_w, i, x);
      }
      terms->block_done(blk, lost);
    }
    // The block's tissue counts of the new memberships, while they are in
    // cache.
    if (count_each)
      counter_.finish_block(blk, sums);
    else
      counter_.sum_block(blk, pm, R);
  };
  run_blocks_on(n_blocks, update_threads_, block_work, poller, memberships);
  counter_.add_to(next_count_);
}

bool any_nan(const arma::mat& p, int threads, WorkPoller& poller) {
  const size_t n = p.n_elem, block = size_t(item_block) * 8;
  const size_t n_blocks = (n + block - 1) / block;
  std::vector<unsigned char> lost(size_t(std::max(threads, 1)) * 64, 0);
  run_blocks(n_blocks, double(block), threads, poller,
             [&](size_t blk, int worker) {
    const double* x = p.memptr();
    const size_t i1 = std::min(n, (blk + 1) * block);
    bool any = false;
    for (size_t i = blk * block; i < i1; ++i) any |= std::isnan(x[i]);
    lost[size_t(worker) * 64] |= any;
  });
  for (size_t w = 0; w < lost.size(); w += 64)
    if (lost[w]) return true;
  return false;
}

void ItemTerms::start(uword n_items, uword n_classes, int threads) {
  n_items_ = n_items;
  n_blocks_ = (n_items + item_block - 1) / item_block;
  stride_ = std::max<uword>(n_classes, 1);
  done_.reset(new std::atomic<unsigned char>[std::max<uword>(n_blocks_, 1)]);
  for (uword b = 0; b < n_blocks_; ++b) done_[b].store(0);
  lost_.assign(n_blocks_, 0);
  scratch_.resize(size_t(std::max(threads, 1)) * stride_);
  busy_.store(false);
  next_.store(0);
  sum_ = 0.0L;
}

void ItemTerms::block_done(uword b, bool lost) {
  lost_[b] = lost;
  done_[b].store(1);
  advance();
}

// Adds the terms of the blocks done from next_ on. Whoever holds busy_ adds;
// the others go on with their blocks. A block done while the holder lets go
// is seen by the holder's last look or lets its own worker in (the atomics
// are sequentially consistent), so no block waits for the end.
void ItemTerms::advance() {
  for (;;) {
    if (busy_.exchange(true)) return;
    uword b = next_.load();
    long double s = sum_;
    while (b < n_blocks_ && done_[b].load()) {
      const uword i0 = b * item_block, i1 = std::min(n_items_, i0 + item_block);
      for (uword i = i0; i < i1; ++i) s += ll[i];
      ++b;
    }
    sum_ = s;
    next_.store(b);
    busy_.store(false);
    if (b >= n_blocks_ || !done_[b].load()) return;
  }
}

bool ItemTerms::lost() const {
  return std::find(lost_.begin(), lost_.end(), 1) != lost_.end();
}

double ItemTerms::objective() {
  advance();
  const long double s = sum_;
  if (s > std::numeric_limits<double>::max())
    return std::numeric_limits<double>::infinity();
  if (s < -std::numeric_limits<double>::max())
    return -std::numeric_limits<double>::infinity();
  return double(s);
}

void scored_updates(ItemUpdates& items, arma::mat& p, arma::mat& a,
                    const ObjectiveInput& oi, ItemTerms& terms, double* ll,
                    int n_inner, int threads, WorkPoller& poller) {
  ObjectiveWeights weights;
  terms.ll = ll;
  terms.input = &oi;
  terms.weights = [&]() {
    weights = objective_weights(oi);
    return &weights;
  };
  for (int u = 0; u < n_inner; ++u) {
    poll_interrupt();
    items.update(p, a, nullptr, threads, poller,
                 u == n_inner - 1 ? &terms : nullptr);
  }
  // Nothing of this call may be read after it.
  terms.weights = nullptr;
  terms.input = nullptr;
}

SetUpdate update_set(const SetInput& in, arma::mat& p, arma::mat& a,
                     int threads, WorkPoller& poller) {
  const uword n = in.n_items, C = in.n_classes;
  ItemUpdates items;
  items.likelihoods(in.bins, n, in.n_groups, in.n_bins, C, in.density,
                    threads, poller);
  items.prepare(in.tissue_label, n, in.n_tissues, C, in.alpha, p, threads,
                poller);
  a.zeros(C, in.n_tissues);
  const ObjectiveInput oi{n,           C,          in.n_groups,   in.n_bins,
                          in.density,  items.lik(), in.bins,      items.tissue(),
                          a,           in.group_bins, in.bin_volume};
  Scratch<double> ll;
  ll.reset(n);
  ItemTerms terms;
  scored_updates(items, p, a, oi, terms, ll.data(), in.n_inner, threads,
                 poller);
  SetUpdate out;
  out.lost = terms.lost();
  if (out.lost) return out;
  out.objective = terms.objective();
  if (in.a_previous != nullptr) {
    // Largest change of a tissue's class proportion.
    const std::vector<double> now = posterior_means(a);
    const std::vector<double> then = posterior_means(*in.a_previous);
    double change = -std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < now.size(); ++j)
      change = max_of(change, std::fabs(now[j] - then[j]));
    out.prop_change = change;
  }
  return out;
}

// ----------------------------------------------------------------- fit --

namespace {

// The stages over all items of ebmme_cpp_binned's arguments, with its
// checks in its order.
class Fit {
 public:
  Fit(const FitInput& in, FitOutput& out)
      : in_(in), out_(out), threads_(thread_count()) {
    items_.use_buffer(in.lik_buffer, size_t(in.n_items) * in.n_classes);
  }

  void density_stage();
  void update(uword t, ItemTerms* terms = nullptr) {
    if (!items_.ready()) {
      items_.prepare(in_.tissue_label, in_.n_items, in_.n_tissues,
                     in_.n_classes, in_.alpha, out_.p, threads_, poller_);
      if (in_.start_counts != nullptr) items_.set_counts(in_.start_counts);
    }
    items_.update(out_.p, out_.a,
                  in_.n_classes > 0 && in_.n_tissues > 0
                      ? out_.all_as.slice(t).memptr()
                      : nullptr,
                  threads_, poller_, terms);
  }
  // Whether the last update can score the items on its way: p holds
  // exactly the items' memberships, so its NaN are the items' NaN.
  bool scores_in_update() const {
    return in_.n_classes > 0 && out_.p.n_rows == in_.n_classes &&
           out_.p.n_cols == in_.n_items;
  }
  void write_likelihoods() { items_.write_likelihoods(out_.f, threads_, poller_); }

  // What the objective reads after an outer iteration.
  ObjectiveInput objective_input(const std::vector<uword>& group_bins,
                                 const std::vector<double>& bin_volume);
  // Whether any membership is NaN (the updates could not normalise).
  bool memberships_lost() { return any_nan(out_.p, threads_, poller_); }
  WorkPoller& poller() { return poller_; }
  // The memberships were changed from outside: count them again.
  void memberships_changed() { items_.memberships_changed(); }
  int threads() const { return threads_; }

 private:
  void prepare_density();
  void check_density_inputs();

  const FitInput& in_;
  FitOutput& out_;
  const int threads_;

  bool density_ready_ = false;
  bool started_ = false;  // the given start's sums were smoothed
  uword n_groups_ = 0, n_bins_ = 0;
  std::vector<std::vector<uword>> features_;  // features of every group
  Scratch<uword> bin_;                 // n_items x n_groups, group-major
  const uword* bins_ = nullptr;        // bin_, or the caller's integer bins
  Smoother smoother_;
  BinnedSums sums_;
  std::vector<double> density_;        // n_groups x n_bins x n_classes, class-minor
  ItemUpdates items_;

  WorkPoller poller_;
};

void Fit::check_density_inputs() {
  const uword n = in_.n_items, C = in_.n_classes, B = n_bins_, G = n_groups_;
  const arma::mat& bi = in_.bin_index;
  const arma::mat& p = out_.p;
  const arma::mat& kp = in_.kernel_precision;
  const arma::mat& bc = in_.bin_coords;
  // Bin numbers of every group that can be read, converted in parallel; a
  // bad one is only noted here, and reported below in group order.
  const int* ints = in_.bin_int;
  const uword bi_rows = ints ? in_.bin_rows : bi.n_rows;
  const uword bi_cols = ints ? in_.bin_cols : bi.n_cols;
  const bool binned = n > 0 && C > 0 && n <= bi_rows;
  const uword readable = binned ? std::min(G, bi_cols) : 0;
  // Integer bins of exactly the items are checked and then read where they
  // are (non-negative ints have the bits of the same unsigned numbers).
  const bool in_place = ints != nullptr && bi_rows == n;
  std::vector<unsigned char> bad(size_t(threads_) * G, 0);
  if (readable > 0) {
    if (!in_place) bin_.reset(size_t(n) * G);
    const uword n_blocks = (n + item_block - 1) / item_block;
    run_blocks(n_blocks, double(item_block) * readable, threads_, poller_,
               [&](size_t blk, int worker) {
                 const uword i0 = blk * item_block;
                 const uword i1 = std::min(n, i0 + item_block);
                 unsigned char* flag = bad.data() + size_t(worker) * G;
                 for (uword g = 0; g < readable; ++g) {
                   bool any = false;  // kept local: the flags share lines
                   if (ints != nullptr) {
                     const int* col = ints + size_t(g) * bi_rows;
                     uword* out = in_place ? nullptr : bin_.data() + size_t(g) * n;
                     for (uword i = i0; i < i1; ++i) {
                       const int v = col[i];
                       any |= (v < 0) | (uword(v) >= B);
                       if (out != nullptr) out[i] = uword(v);
                     }
                   } else {
                     const double* col = bi.colptr(g);
                     uword* out = bin_.data() + size_t(g) * n;
                     for (uword i = i0; i < i1; ++i) {
                       const uword b = to_index(col[i]);
                       any |= (b >= B);
                       out[i] = b;
                     }
                   }
                   flag[g] |= any;
                 }
               });
  }
  bins_ = in_place ? reinterpret_cast<const uword*>(ints) : bin_.data();
  for (uword g = 0; g < G; ++g) {
    // Binning: bin_index(i, g) of every item, then p(c, i) and the bin.
    if (n > 0) {
      if (g >= bi_cols || n > bi_rows)
        fail_bounds("Mat::operator(): index out of bounds");
      if (C > 0) {
        if (C > p.n_rows || n > p.n_cols)
          fail_bounds("Mat::operator(): index out of bounds");
        for (int w = 0; w < threads_; ++w)
          if (bad[size_t(w) * G + g])
            fail_bounds("Mat::operator(): index out of bounds");
      }
    }
    // The group's block of the kernel precision.
    for (uword f : features_[g])
      if (f >= kp.n_rows || f >= kp.n_cols)
        fail_bounds("Mat::elem(): index out of bounds");
    // Bin coordinates of every pair of bins.
    if (B > 0) {
      if (bc.n_rows == 0) fail_bounds("Mat::row(): index out of bounds");
      for (uword f : features_[g])
        if (f >= bc.n_cols) fail_bounds("Mat::elem(): index out of bounds");
      if (bc.n_rows < B) fail_bounds("Mat::row(): index out of bounds");
    }
  }
  // Normalisation reads the class weight of every class.
  if (G > 0 && B > 0 && C > p.n_rows)
    fail_bounds("Mat::operator(): index out of bounds");
}

void Fit::prepare_density() {
  n_groups_ = in_.group_values.n_elem;
  // A negative bin count must not turn into a huge size.
  require_count("n_bins", in_.n_bins);
  n_bins_ = static_cast<uword>(in_.n_bins);
  check_cube_size(n_bins_, n_groups_, in_.n_classes);
  require_memory(24.0 * n_bins_ * n_groups_ * in_.n_classes,
                 "bins, feature groups or classes");

  // Group g holds, in ascending order, the features whose label equals the
  // g-th smallest distinct label exactly (a NaN label belongs nowhere).
  features_ = group_features(in_.group_label, in_.group_values);
  check_density_inputs();

  const uword G = n_groups_, B = n_bins_, C = in_.n_classes;
  smoother_.prepare(features_, in_.kernel_precision, in_.bin_coords, B,
                    threads_, poller_);
  sums_.prepare(G, B, C, threads_);
  density_.resize(size_t(G) * B * C);
  out_.fs_binned.zeros(B, G, C);
  density_ready_ = true;
}

void Fit::density_stage() {
  if (!density_ready_) prepare_density();
  const uword n = in_.n_items, C = in_.n_classes;
  if (in_.start_binned != nullptr && !started_) {
    sums_.from_array(in_.start_binned);
    std::copy(in_.start_weight, in_.start_weight + C, sums_.class_weight.begin());
    started_ = true;
  } else {
    accumulate(bins_, n, out_.p, sums_, threads_, poller_);
  }
  smoother_.smooth(sums_, density_.data(), out_.fs_binned.memptr(), threads_,
                   poller_);
  items_.likelihoods(bins_, n, n_groups_, n_bins_, C, density_.data(),
                     threads_, poller_);
}

ObjectiveInput Fit::objective_input(const std::vector<uword>& group_bins,
                                    const std::vector<double>& bin_volume) {
  if (!density_ready_) prepare_density();
  if (!items_.ready())
    items_.prepare(in_.tissue_label, in_.n_items, in_.n_tissues,
                   in_.n_classes, in_.alpha, out_.p, threads_, poller_);
  return ObjectiveInput{in_.n_items,     in_.n_classes,    n_groups_,
                        n_bins_,         density_.data(),  items_.lik(),
                        bins_,           items_.tissue(),  out_.a,
                        group_bins,      bin_volume};
}

}  // namespace


void fit_binned(const FitInput& in, FitOutput& out) {
  Fit fit(in, out);
  for (int t = 0; t < in.n_outer; ++t) {
    poll_interrupt();
    Rcpp::Rcout << '.' << std::flush;
    fit.density_stage();
    for (int u = 0; u < in.n_inner; ++u) {
      poll_interrupt();
      fit.update(static_cast<uword>(t));
    }
  }
  if (in.n_outer > 0) fit.write_likelihoods();
  Rcpp::Rcout << '\n' << std::flush;
}

}  // namespace zephor

namespace zephor {

namespace {

// Squared extrapolation of the memberships (p holds F(F(p0)), p0 the start
// of the cycle, r = F(p0) - p0): p0 - 2 alpha r + alpha^2 v with
// v = F(F(p0)) - 2 F(p0) + p0 and alpha = -|r| / |v|, at most -1 (no step
// beyond the plain iterations' result) and at least -max_step. Negative
// memberships are cut to 0 and every item's renormalised. p0 receives
// F(F(p0)), to go back to if the step does not pay. Returns alpha.
double extrapolate(arma::mat& p, double* p0, const double* r, uword n_items,
                   double max_step, int threads, double& residual) {
  const uword C = p.n_rows, R = p.n_rows;
  const uword n_blocks = (n_items + item_block - 1) / item_block;
  // Sums in fixed blocks of items added in block order: the same bits for
  // any number of threads.
  std::vector<double> rr(n_blocks), vv(n_blocks), dd(n_blocks);
  const int t = threads_for(double(n_items) * C * 2, threads);
  double* pm = p.memptr();
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const size_t j0 = size_t(blk) * item_block * R;
    const size_t j1 = std::min(size_t(n_items), size_t(blk + 1) * item_block) * R;
    double a = 0, b = 0, d = 0;
    for (size_t j = j0; j < j1; ++j) {
      const double v = pm[j] - p0[j] - 2 * r[j];
      const double step = pm[j] - p0[j] - r[j];  // F(F(p0)) - F(p0)
      a += r[j] * r[j];
      b += v * v;
      d += step * step;
    }
    rr[blk] = a;
    vv[blk] = b;
    dd[blk] = d;
  });
  double sr = 0, sv = 0, sd = 0;
  for (uword b = 0; b < n_blocks; ++b) {
    sr += rr[b];
    sv += vv[b];
    sd += dd[b];
  }
  residual = sd;
  double alpha = sv > 0 ? -std::sqrt(sr / sv) : -1.0;
  if (!(alpha <= -1.0)) alpha = -1.0;
  alpha = std::max(alpha, -max_step);
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n_items, i0 + item_block);
    for (uword i = i0; i < i1; ++i) {
      double* col = pm + size_t(i) * R;
      double* c0 = p0 + size_t(i) * R;
      const double* ri = r + size_t(i) * R;
      double total = 0;
      for (uword c = 0; c < C; ++c) {
        const double p2 = col[c];
        const double v = p2 - c0[c] - 2 * ri[c];
        double x = c0[c] - 2 * alpha * ri[c] + alpha * alpha * v;
        x = x > 0 ? x : 0.0;
        col[c] = x;
        c0[c] = p2;
        total += x;
      }
      if (total > 0) {
        for (uword c = 0; c < C; ++c) col[c] /= total;
      } else {
        for (uword c = 0; c < C; ++c) col[c] = c0[c];
      }
    }
  });
  return alpha;
}

}  // namespace

void fit_model(const FitInput& in, FitOutput& out, const LoopSettings& s,
               LoopTrace& tr) {
  Fit fit(in, out);
  using clock = std::chrono::steady_clock;
  const clock::time_point t0 = clock::now();
  const double na = NA_REAL;
  const size_t max_outer = size_t(std::max(s.max_outer, 0));
  tr.objective.assign(max_outer, na);
  tr.prop_change.assign(max_outer, na);
  tr.criterion.assign(max_outer, na);
  tr.seconds.assign(max_outer, na);
  tr.step.assign(max_outer, 0);
  std::vector<double> prop, prev_prop;
  Scratch<double> ll;
  ll.reset(in.n_items);

  // One outer iteration and its row of the trace; true when the loop ends.
  // Only a row whose memberships came from the row before may stop it.
  auto iterate = [&](int it, int step, bool chained) {
    const size_t i = size_t(it) - 1;
    poll_interrupt();
    fit.density_stage();
    // The last update scores the items as it makes their memberships.
    const bool scored = in.n_inner > 0 && fit.scores_in_update();
    ItemTerms terms;
    ObjectiveWeights weights;
    std::unique_ptr<ObjectiveInput> input;
    terms.ll = ll.data();
    terms.weights = [&]() {
      input.reset(new ObjectiveInput(fit.objective_input(s.group_bins, s.bin_volume)));
      terms.input = input.get();
      weights = objective_weights(*input);
      return &weights;
    };
    for (int u = 0; u < in.n_inner; ++u) {
      poll_interrupt();
      fit.update(0, scored && u == in.n_inner - 1 ? &terms : nullptr);
    }
    tr.iterations = it;
    tr.step[i] = step;
    const bool lost = scored ? terms.lost() : fit.memberships_lost();
    if (lost) {
      tr.lost = true;
      return true;
    }
    if (scored) {
      tr.objective[i] = terms.objective();
    } else {
      tr.objective[i] = model_objective(
          fit.objective_input(s.group_bins, s.bin_volume), ll.data(),
          fit.threads(), fit.poller());
    }
    prop = posterior_means(out.a);
    if (it > 1) {
      // Largest change of a tissue's class proportion.
      double change = -std::numeric_limits<double>::infinity();
      for (size_t j = 0; j < prop.size(); ++j)
        change = max_of(change, std::fabs(prop[j] - prev_prop[j]));
      tr.prop_change[i] = change;
      const double o = tr.objective[i], before = tr.objective[i - 1];
      const double rel =
          std::fabs(o - before) /
          max_of(std::fabs(o), std::numeric_limits<double>::epsilon());
      tr.criterion[i] = max_of(tr.prop_change[i], rel);
    }
    prev_prop.swap(prop);
    tr.seconds[i] =
        std::chrono::duration<double>(clock::now() - t0).count();
    if (s.verbose)
      Rcpp::Rcout << progress_line(it, tr, s.max_outer, s.tol) << std::flush;
    const double crit = tr.criterion[i];
    if (chained && !std::isnan(crit) && crit < s.tol) {
      tr.converged = true;
      return true;
    }
    return it >= s.max_outer;
  };

  if (!s.accelerate) {
    for (int it = 1; it <= s.max_outer; ++it)
      if (iterate(it, 0, true)) break;
  } else if (s.max_outer > 0) {
    // Cycles of two plain iterations and one from their extrapolation,
    // kept only if its objective is at least that of the plain result.
    arma::mat& p = out.p;
    const size_t len = size_t(in.n_items) * p.n_rows;
    Scratch<double> start, r;
    start.reset(len);
    r.reset(len);
    double max_step = 1.0;
    bool chained = true;
    int it = 0;
    // A start from densities has no memberships before its first iteration
    // to extrapolate from: the cycles begin after it.
    const bool done = in.start_binned != nullptr && iterate(++it, 0, true);
    while (!done) {
      std::copy(p.memptr(), p.memptr() + len, start.data());
      if (iterate(++it, 0, chained)) break;
      const double* pm = p.memptr();
      for (size_t j = 0; j < len; ++j) r[j] = pm[j] - start[j];
      if (iterate(++it, 0, true)) break;
      double plain_residual = 0;
      const double alpha =
          extrapolate(p, start.data(), r.data(), in.n_items, max_step,
                      fit.threads(), plain_residual);
      fit.memberships_changed();
      if (alpha == -max_step) max_step *= 4;
      std::copy(p.memptr(), p.memptr() + len, r.data());
      if (iterate(++it, 1, false)) break;
      // The step is kept if the memberships it reached move less under one
      // more iteration than those of the plain iterations did.
      double residual = 0;
      {
        const double* pm = p.memptr();
        for (size_t j = 0; j < len; ++j) {
          const double d = pm[j] - r[j];
          residual += d * d;
        }
      }
      if (!(residual <= plain_residual)) {
        // No better than the plain iterations: back to their result.
        tr.step[size_t(it) - 1] = 2;
        std::copy(start.data(), start.data() + len, p.memptr());
        fit.memberships_changed();
        max_step = std::max(1.0, max_step / 4);
        chained = false;
      } else {
        chained = true;
      }
    }
  }
  if (tr.iterations > 0 && s.write_f) fit.write_likelihoods();
}

}  // namespace zephor
