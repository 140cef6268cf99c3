// Inference for new tissues: the fitted densities and prior stay fixed; the
// memberships of the new items and the Dirichlet parameters of their tissues
// are iterated in the log domain.
//
// The density lookup, the log-likelihoods and the normalised exponentials
// are shared with the prediction routine.
#include "zephor.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zephor {

namespace {

// Items of the inner blocks whose scores are gathered together.
constexpr uword inner_block = 256;

// Threads of a membership pass over n items and C classes.
int membership_threads(uword n, uword C) {
  return threads_for(double(n) * C * 8, thread_count());
}

// Sums of W classes of one tissue over a run of items, from +0 in item
// order, in registers.
template <int W>
void sum_run(double* out, const double* p, uword stride, const uword* item,
             const uword* end) {
  double acc[W];
  for (int c = 0; c < W; ++c) acc[c] = 0.0;
  for (; item != end; ++item) {
    const double* col = p + size_t(*item) * stride;
    // NaN adds nothing; adding +0 instead gives the same bits.
    for (int c = 0; c < W; ++c) acc[c] += col[c] == col[c] ? col[c] : 0.0;
  }
  for (int c = 0; c < W; ++c) out[c] = acc[c];
}

constexpr uword run_width = 16;
using RunSummer = void (*)(double*, const double*, uword, const uword*,
                           const uword*);
template <int... W>
struct RunSummers {
  static constexpr RunSummer table[sizeof...(W)] = {&sum_run<W>...};
};
template <int... W>
constexpr RunSummer RunSummers<W...>::table[sizeof...(W)];
using Summers = RunSummers<1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16>;

}  // namespace

void TissueCounter::prepare(const std::vector<uword>& counted_in,
                            uword n_classes, uword n_tissues, bool itemwise,
                            int threads) {
  const uword n = counted_in.size();
  const uword n_blocks = (n + item_block - 1) / item_block;
  n_classes_ = n_classes;
  n_tissues_ = n_tissues;
  itemwise_ = itemwise && n_tissues * n_classes <= itemwise_sums;
  block_end_.resize(n_blocks);
  block_run_.assign(n_blocks + 1, 0);
  if (itemwise_) {
    // The tissues present in every block, in ascending order.
    const int t = threads_for(double(n) * 2, threads);
    auto tissues_of = [&](size_t b, uword* out) {
      unsigned char present[itemwise_sums] = {0};
      const uword i0 = b * item_block, i1 = std::min(n, i0 + item_block);
      for (uword i = i0; i < i1; ++i)
        if (counted_in[i] != bad_index) present[counted_in[i]] = 1;
      uword runs = 0;
      for (uword k = 0; k < n_tissues; ++k)
        if (present[k]) {
          if (out != nullptr) out[runs] = k;
          ++runs;
        }
      return runs;
    };
    for_blocks(0, n_blocks, t,
               [&](size_t b, int) { block_run_[b + 1] = tissues_of(b, nullptr); });
    for (uword b = 0; b < n_blocks; ++b) block_run_[b + 1] += block_run_[b];
    run_tissue_.resize(block_run_[n_blocks]);
    partial_.resize(size_t(block_run_[n_blocks]) * n_classes);
    for_blocks(0, n_blocks, t, [&](size_t b, int) {
      tissues_of(b, run_tissue_.data() + block_run_[b]);
    });
    return;
  }
  order_.resize(n);
  const int t = threads_for(double(n) * 16, threads);
  // Every block's counted items, by tissue and in item order within one,
  // and the number of its runs (in block_run_[b + 1] until summed up).
  polled_blocks(n_blocks, double(item_block) * 16, t, [&](size_t b, int) {
    const uword i0 = b * item_block, i1 = std::min(n, i0 + item_block);
    uword* out = order_.data() + i0;
    uword m = 0;
    for (uword i = i0; i < i1; ++i)
      if (counted_in[i] != bad_index) out[m++] = i;
    std::sort(out, out + m, [&](uword x, uword y) {
      return counted_in[x] < counted_in[y] ||
             (counted_in[x] == counted_in[y] && x < y);
    });
    uword runs = 0;
    for (uword j = 0; j < m; ++j)
      runs += (j == 0 || counted_in[out[j]] != counted_in[out[j - 1]]);
    block_end_[b] = i0 + m;
    block_run_[b + 1] = runs;
  });
  for (uword b = 0; b < n_blocks; ++b) block_run_[b + 1] += block_run_[b];
  const uword n_runs = block_run_[n_blocks];
  run_start_.resize(n_runs);
  run_tissue_.resize(n_runs);
  partial_.resize(size_t(n_runs) * n_classes);
  for_blocks(0, n_blocks, t, [&](size_t b, int) {
    uword r = block_run_[b];
    for (uword j = b * item_block; j < block_end_[b]; ++j)
      if (j == b * item_block || counted_in[order_[j]] != counted_in[order_[j - 1]]) {
        run_start_[r] = j;
        run_tissue_[r] = counted_in[order_[j]];
        ++r;
      }
  });
}

void TissueCounter::start_block(uword b, double* sums) const {
  const uword C = n_classes_;
  for (uword r = block_run_[b]; r < block_run_[b + 1]; ++r)
    std::fill(sums + size_t(run_tissue_[r]) * C,
              sums + size_t(run_tissue_[r] + 1) * C, 0.0);
}

void TissueCounter::finish_block(uword b, const double* sums) {
  const uword C = n_classes_;
  for (uword r = block_run_[b]; r < block_run_[b + 1]; ++r)
    std::copy(sums + size_t(run_tissue_[r]) * C,
              sums + size_t(run_tissue_[r] + 1) * C,
              partial_.data() + size_t(r) * C);
}

void TissueCounter::sum_block(uword b, const double* p, uword stride) {
  const uword r1 = block_run_[b + 1], C = n_classes_;
  for (uword r = block_run_[b]; r < r1; ++r) {
    const uword* item = order_.data() + run_start_[r];
    const uword* end =
        order_.data() + (r + 1 < r1 ? run_start_[r + 1] : block_end_[b]);
    double* out = partial_.data() + size_t(r) * C;
    for (uword c = 0; c < C; c += run_width) {
      const uword w = std::min(run_width, C - c);
      Summers::table[w - 1](out + c, p + c, stride, item, end);
    }
  }
}

void TissueCounter::add_to(arma::mat& counts) const {
  const uword C = n_classes_;
  for (uword r = 0; r < run_tissue_.size(); ++r) {
    double* tc = counts.colptr(run_tissue_[r]);
    const double* part = partial_.data() + size_t(r) * C;
    for (uword c = 0; c < C; ++c) tc[c] += part[c];
  }
}

void lookup_densities(const arma::mat& bin_index,
                      const arma::cube& smoothed_density, uword n_groups,
                      uword n_classes, arma::cube& fs, arma::mat& f) {
  const uword n = bin_index.n_rows, G = n_groups, C = n_classes;
  if (n == 0) return;
  const int threads = thread_count();
  const uword n_blocks = (n + item_block - 1) / item_block;
  Scratch<uword> bin;
  if (C > 0 && G > 0) {
    // The first failing element in item, class, group order decides the
    // error; within an element the bin_index column comes first.
    const uword gm = bin_index.n_cols, nb = smoothed_density.n_rows;
    const uword cn = smoothed_density.n_cols, cs = smoothed_density.n_slices;
    const uword readable = std::min(G, gm);
    bin.reset(size_t(n) * G);
    std::vector<uword> first_bad_of(threads, n);
    const int t = threads_for(double(n) * readable, threads);
    polled_blocks(n_blocks, double(item_block) * readable, t,
                  [&](size_t blk, int worker) {
      const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
      uword first = n;
      for (uword g = 0; g < readable; ++g) {
        const double* col = bin_index.colptr(g);
        uword* out = bin.data() + size_t(g) * n;
        for (uword i = i0; i < i1; ++i) {
          out[i] = to_index(col[i]);
          if (out[i] >= nb && i < first) first = i;
        }
      }
      if (first < first_bad_of[worker]) first_bad_of[worker] = first;
    });
    const uword first_bad =
        *std::min_element(first_bad_of.begin(), first_bad_of.end());
    const bool shape_bad = gm < G || cn < G || cs < C;
    const uword item = shape_bad ? 0 : first_bad;
    if (item < n) {
      uword g_bin = readable;  // first group whose bin is out of range
      for (uword g = 0; g < readable; ++g)
        if (bin[size_t(g) * n + item] >= nb) {
          g_bin = g;
          break;
        }
      // Class 0 fails at its first bad group; otherwise some class beyond
      // the slices fails at group 0.
      const uword cube_g = cs == 0 ? 0 : std::min(cn, g_bin);
      const uword fail_g = std::min(gm, cube_g);
      if (fail_g < G && fail_g == gm)
        fail_bounds("Mat::operator(): index out of bounds");
      fail_bounds("Cube::operator(): index out of bounds");
    }
  }

  // f(i, c) = sum over groups of log fs(i, g, c), accumulated from 0 in
  // group order, a block of items at a time so that the block's part of f
  // stays in cache across the groups. With fewer bins than items the
  // logarithms are taken once per bin instead of once per item.
  const uword nb = smoothed_density.n_rows;
  const bool per_bin = G > 0 && C > 0 && nb < n;
  Scratch<double> log_density;
  if (per_bin) {
    log_density.reset(size_t(nb) * G * C);
    const int t = threads_for(double(nb) * G * C * 8, threads);
    for_blocks(0, size_t(C) * G, t, [&](size_t cg, int) {
      const uword c = cg / G, g = cg % G;
      const double* density = smoothed_density.slice_colptr(c, g);
      double* ld = log_density.data() + (size_t(c) * G + g) * nb;
      for (uword k = 0; k < nb; ++k) ld[k] = std::log(density[k]);
    });
  }
  const int t = threads_for(double(n) * (G + 1) * C * 2, threads);
  polled_blocks(n_blocks, double(item_block) * (G + 1) * C, t,
                [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    for (uword c = 0; c < C; ++c) {
      double* fc = f.colptr(c);
      std::fill(fc + i0, fc + i1, 0.0);
      for (uword g = 0; g < G; ++g) {
        const double* density = smoothed_density.slice_colptr(c, g);
        const uword* b = bin.data() + size_t(g) * n;
        double* out = fs.slice_colptr(c, g);
        if (per_bin) {
          const double* ld = log_density.data() + (size_t(c) * G + g) * nb;
          for (uword i = i0; i < i1; ++i) {
            out[i] = density[b[i]];
            fc[i] += ld[b[i]];
          }
        } else {
          for (uword i = i0; i < i1; ++i) {
            out[i] = density[b[i]];
            fc[i] += std::log(out[i]);
          }
        }
      }
    }
  });
}

void softmax_memberships(const arma::mat& log_weight,
                         const std::vector<uword>& tissue, const arma::mat& f,
                         arma::mat& p, const std::vector<uword>* counted_in,
                         TissueCounter* counter, arma::mat* counts) {
  const uword n = f.n_rows, C = f.n_cols;
  // No items, nothing to do (and no buffers sized by the classes).
  if (n == 0) return;
  const double* lw = log_weight.memptr();
  const uword stride = log_weight.n_rows;
  double* pm = p.memptr();
  const int threads = membership_threads(n, C);
  // Gathered scores of an inner block, one buffer per worker.
  std::vector<double> scores(size_t(threads) * inner_block * C);
  const uword n_blocks = (n + item_block - 1) / item_block;

  // With few tissues, every item's new memberships are counted as soon as
  // they are made, into the worker's sums of the block's tissues.
  const bool count_each = counter != nullptr && counter->itemwise();
  const size_t sums_stride = count_each ? size_t(counter->tissues()) * C + 8 : 0;
  std::vector<double> tissue_sums(size_t(threads) * sums_stride);
  polled_blocks(n_blocks, double(item_block) * C * 4, threads,
                [&](size_t blk, int worker) {
    const uword b0 = blk * item_block, b1 = std::min(n, b0 + item_block);
    double* x = scores.data() + size_t(worker) * inner_block * C;
    double* sums = tissue_sums.data() + size_t(worker) * sums_stride;
    if (count_each) counter->start_block(blk, sums);
    for (uword i0 = b0; i0 < b1; i0 += inner_block) {
      const uword len = std::min(inner_block, b1 - i0);
      // The block's log-likelihoods, item by item.
      for (uword c = 0; c < C; ++c) {
        const double* fc = f.colptr(c) + i0;
        for (uword j = 0; j < len; ++j) x[size_t(j) * C + c] = fc[j];
      }
      for (uword j = 0; j < len; ++j) {
        const double* w = lw + size_t(tissue[i0 + j]) * stride;
        const double* xj = x + size_t(j) * C;
        double* col = pm + size_t(i0 + j) * C;
        ZEPHOR_SIMD
        for (uword c = 0; c < C; ++c) col[c] = w[c] + xj[c];
        // Column maximum passing over NaN; -inf when nothing is larger.
        double m = -std::numeric_limits<double>::infinity();
        for (uword c = 0; c < C; ++c)
          if (col[c] > m) m = col[c];
        double s = 0.0;
        for (uword c = 0; c < C; ++c) {
          col[c] = std::exp(col[c] - m);
          s += col[c];
        }
        ZEPHOR_SIMD
        for (uword c = 0; c < C; ++c) col[c] = col[c] / s;
        if (!count_each) continue;
        const uword k = (*counted_in)[i0 + j];
        if (k == bad_index) continue;
        double* tc = sums + size_t(k) * C;
        // NaN adds nothing; adding +0 instead gives the same bits.
        ZEPHOR_SIMD
        for (uword c = 0; c < C; ++c) tc[c] += col[c] == col[c] ? col[c] : 0.0;
      }
    }
    // The block's tissue counts, while its memberships are in cache.
    if (count_each)
      counter->finish_block(blk, sums);
    else if (counter != nullptr)
      counter->sum_block(blk, pm, C);
  });
  if (counter != nullptr) counter->add_to(*counts);
}

void newtissue_iterate(const NewTissueInput& in, const arma::mat& f,
                       arma::mat& p, arma::mat& a, arma::mat& tissue_count) {
  if (in.n_iter <= 0) return;
  const uword n = f.n_rows, C = in.n_classes, T = in.n_tissues;
  const arma::colvec& tl = in.tissue_label;
  // Everything the iterations read depends on the inputs only, so any
  // failure happens in the first iteration, in the order of its steps.
  if (C == 0) {
    if (n > 0) fail_logic("max(): object has no elements");
    return;
  }
  if ((n > 0 && tl.n_elem < n) || (T > 0 && in.alpha.n_elem < C))
    fail_bounds("Mat::operator(): index out of bounds");
  std::vector<uword> tissue(n), counted_in(n);
  TissueCounter counter;
  for (uword i = 0; i < n; ++i) {
    const double label = tl[i];
    const uword k = to_index(label);
    if (k >= T) fail_bounds("Mat::operator(): index out of bounds");
    tissue[i] = k;
    counted_in[i] = (label == double(k)) ? k : bad_index;
  }
  counter.prepare(counted_in, C, T, true, thread_count());

  // Before the first iteration every membership is 0, so are the counts.
  arma::mat next_count(C, T, arma::fill::zeros);
  arma::mat log_weight(C, T);
  for (int it = 0; it < in.n_iter; ++it) {
    for (uword c = 0; c < C; ++c)
      for (uword k = 0; k < T; ++k) {
        a.at(c, k) = in.alpha[c] + tissue_count.at(c, k);
        log_weight.at(c, k) = digamma(a.at(c, k));
      }
    next_count.zeros();
    softmax_memberships(log_weight, tissue, f, p, &counted_in, &counter,
                        &next_count);
    tissue_count.swap(next_count);
    // Iterations over few items still give the user a chance to stop.
    call_poller().add(double(C) * T * 16 + 256);
  }
}

}  // namespace zephor
