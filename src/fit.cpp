// The fit: outer iterations of a density stage (kernel-smoothed class
// densities over the bins of every feature group, and the item likelihoods
// they give) followed by variational membership updates.
//
// Every value equals what the plain loops give when they run in the
// documented order: sums and products are accumulated in the same order,
// only the loops around them are arranged so that memory is read in storage
// order and nothing that stays fixed during a fit is computed twice.
#include "zephor.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace zephor {
namespace {

// Kernel weights are cached for the whole fit up to this many bytes; beyond
// it they are computed row by row in every density stage.
constexpr double kernel_cache_bytes = 256.0 * 1024 * 1024;

// Work between two looks at the interrupt counter.
constexpr uword block = 256;

// A membership that is NaN adds nothing to a sum. Adding +0 instead of
// skipping it gives the same bits: such sums start at +0 and never become -0.
inline double defined(double x) { return x == x ? x : 0.0; }

class Fit {
 public:
  Fit(const FitInput& in, FitOutput& out) : in_(in), out_(out) {}

  void density_stage();
  void update(uword t);
  void write_likelihoods();

 private:
  void prepare_density();
  void check_density_inputs();
  void kernel_row(uword g, uword r, double* row);
  void prepare_update();

  const FitInput& in_;
  FitOutput& out_;

  bool density_ready_ = false;
  uword n_groups_ = 0, n_bins_ = 0;
  std::vector<std::vector<uword>> features_;  // features of every group
  std::vector<arma::mat> precision_;          // precision block of every group
  std::vector<double> sqrt_det_;
  std::vector<uword> bin_;             // n_groups x n_items, item-major
  std::vector<double> kernel_;         // n_groups x n_bins x n_bins, or empty
  std::vector<double> row_;            // one row of weights when not cached
  std::vector<double> diff_;           // coordinate differences of a pair
  std::vector<double> binned_;         // n_groups x n_bins x n_classes
  std::vector<double> class_weight_;
  std::vector<double> acc_;
  std::vector<double> density_;        // n_groups x n_bins x n_classes, class-minor
  std::vector<double> lik_;            // likelihoods, n_classes x n_items

  bool update_ready_ = false;
  bool counts_ready_ = false;
  std::vector<uword> tissue_;          // truncated label: column of a
  std::vector<uword> counted_in_;      // tissue whose label equals exactly
  arma::mat tissue_count_;
  arma::mat next_count_;
  std::vector<double> weight_;         // exp(digamma(a)), tissue-major

  WorkPoller poller_;
};

void Fit::check_density_inputs() {
  const uword n = in_.n_items, C = in_.n_classes, B = n_bins_;
  const arma::mat& bi = in_.bin_index;
  const arma::mat& p = out_.p;
  const arma::mat& kp = in_.kernel_precision;
  const arma::mat& bc = in_.bin_coords;
  bin_.assign(size_t(n) * n_groups_, 0);
  for (uword g = 0; g < n_groups_; ++g) {
    // Binning: bin_index(i, g) of every item, then p(c, i) and the bin.
    if (n > 0) {
      if (g >= bi.n_cols || n > bi.n_rows)
        fail_bounds("Mat::operator(): index out of bounds");
      if (C > 0) {
        if (C > p.n_rows || n > p.n_cols)
          fail_bounds("Mat::operator(): index out of bounds");
        const double* col = bi.colptr(g);
        for (uword i = 0; i < n; ++i) {
          const uword b = to_index(col[i]);
          if (b >= B) fail_bounds("Mat::operator(): index out of bounds");
          bin_[size_t(i) * n_groups_ + g] = b;
        }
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
  if (n_groups_ > 0 && B > 0 && C > p.n_rows)
    fail_bounds("Mat::operator(): index out of bounds");
}

void Fit::kernel_row(uword g, uword r, double* row) {
  const std::vector<uword>& feat = features_[g];
  const uword m = feat.size();
  const arma::mat& P = precision_[g];
  const arma::mat& bc = in_.bin_coords;
  double* dp = diff_.data();
  for (uword s = 0; s < n_bins_; ++s) {
    for (uword j = 0; j < m; ++j)
      dp[j] = bc.at(r, feat[j]) - bc.at(s, feat[j]);
    double q = 0.0;
    for (uword j = 0; j < m; ++j) {
      double t = 0.0;
      for (uword k = 0; k < m; ++k) t += P.at(j, k) * dp[k];
      q += dp[j] * t;
    }
    row[s] = std::exp(-0.5 * q);  // NaN: the pair contributes nothing
  }
}

void Fit::prepare_density() {
  n_groups_ = in_.group_values.n_elem;
  // A negative bin count must not turn into a huge size.
  require_count("n_bins", in_.n_bins);
  n_bins_ = static_cast<uword>(in_.n_bins);
  check_cube_size(n_bins_, n_groups_, in_.n_classes);
  require_memory(24.0 * n_bins_ * n_groups_ * in_.n_classes);

  // Group g holds, in ascending order, the features whose label equals the
  // g-th smallest distinct label exactly (a NaN label belongs nowhere).
  features_.assign(n_groups_, {});
  const double* values = in_.group_values.memptr();
  for (uword f = 0; f < in_.group_label.n_elem; ++f) {
    const double label = in_.group_label[f];
    const double* at = std::lower_bound(values, values + n_groups_, label);
    if (at != values + n_groups_ && *at == label)
      features_[at - values].push_back(f);
  }
  check_density_inputs();

  precision_.resize(n_groups_);
  sqrt_det_.resize(n_groups_);
  size_t widest = 1;
  for (const std::vector<uword>& feat : features_)
    widest = std::max(widest, feat.size());
  diff_.resize(widest);
  for (uword g = 0; g < n_groups_; ++g) {
    const arma::uvec idx = arma::conv_to<arma::uvec>::from(features_[g]);
    precision_[g] = in_.kernel_precision.submat(idx, idx);
    sqrt_det_[g] = std::sqrt(arma::det(precision_[g]));
  }

  const double cache = double(n_groups_) * n_bins_ * n_bins_ * sizeof(double);
  if (cache <= kernel_cache_bytes) {
    kernel_.resize(size_t(n_groups_) * n_bins_ * n_bins_);
    for (uword g = 0; g < n_groups_; ++g)
      for (uword r = 0; r < n_bins_; ++r) {
        kernel_row(g, r, kernel_.data() + (size_t(g) * n_bins_ + r) * n_bins_);
        poller_.add(double(n_bins_) * features_[g].size() * 4);
      }
  } else {
    row_.resize(n_bins_);
  }
  binned_.resize(size_t(n_groups_) * n_bins_ * in_.n_classes);
  class_weight_.resize(in_.n_classes);
  acc_.resize(in_.n_classes);
  density_.resize(size_t(n_groups_) * n_bins_ * in_.n_classes);
  lik_.resize(size_t(in_.n_items) * in_.n_classes);
  out_.fs_binned.zeros(n_bins_, n_groups_, in_.n_classes);
  density_ready_ = true;
}

void Fit::density_stage() {
  if (!density_ready_) prepare_density();
  const uword n = in_.n_items, C = in_.n_classes, G = n_groups_, B = n_bins_;
  const arma::mat& p = out_.p;
  arma::cube& S = out_.fs_binned;

  // Class weights over every column of p; undefined memberships count 0.
  std::fill(class_weight_.begin(), class_weight_.end(), 0.0);
  const uword cw_rows = std::min(C, p.n_rows);
  for (uword j = 0; j < p.n_cols; ++j) {
    const double* col = p.colptr(j);
    ZEPHOR_SIMD
    for (uword c = 0; c < cw_rows; ++c) class_weight_[c] += defined(col[c]);
  }
  poller_.add(double(p.n_elem));

  // Membership of every class in every bin of every group.
  std::fill(binned_.begin(), binned_.end(), 0.0);
  if (C > 0) {
    for (uword i = 0; i < n; ++i) {
      const double* pc = p.colptr(i);
      const uword* bins = bin_.data() + size_t(i) * G;
      for (uword g = 0; g < G; ++g) {
        double* bw = binned_.data() + (size_t(g) * B + bins[g]) * C;
        ZEPHOR_SIMD
        for (uword c = 0; c < C; ++c) bw[c] += defined(pc[c]);
      }
      if ((i & (block - 1)) == 0) poller_.add(double(block) * G * C);
    }
  }

  // Smoothing and normalisation, group by group.
  double* acc = acc_.data();
  for (uword g = 0; g < G; ++g) {
    const double* bw_g = binned_.data() + size_t(g) * B * C;
    for (uword r = 0; r < B; ++r) {
      const double* w;
      if (!kernel_.empty()) {
        w = kernel_.data() + (size_t(g) * B + r) * B;
      } else {
        kernel_row(g, r, row_.data());
        w = row_.data();
      }
      std::fill(acc, acc + C, 0.0);
      for (uword s = 0; s < B; ++s) {
        const double ws = w[s];
        if (std::isnan(ws)) continue;
        const double* bw = bw_g + size_t(s) * C;
        ZEPHOR_SIMD
        for (uword c = 0; c < C; ++c) acc[c] += ws * bw[c];
      }
      double* dens = density_.data() + (size_t(g) * B + r) * C;
      for (uword c = 0; c < C; ++c) {
        const double cw = class_weight_[c];
        // An empty class stays empty instead of becoming 0 * inf.
        dens[c] = cw == 0.0 ? 0.0 : acc[c] * (sqrt_det_[g] / cw);
        S.at(r, g, c) = dens[c];
      }
      poller_.add(double(B) * (C + 1));
    }
  }

  // Likelihood of every item under every class: the product over groups,
  // kept item by item for the updates.
  for (uword i = 0; i < n; ++i) {
    double* li = lik_.data() + size_t(i) * C;
    std::fill(li, li + C, 1.0);
    const uword* bins = bin_.data() + size_t(i) * G;
    for (uword g = 0; g < G; ++g) {
      const double* dens = density_.data() + (size_t(g) * B + bins[g]) * C;
      ZEPHOR_SIMD
      for (uword c = 0; c < C; ++c) li[c] *= dens[c];
    }
    if ((i & (block - 1)) == 0) poller_.add(double(block) * G * C);
  }
}

void Fit::write_likelihoods() {
  arma::mat& f = out_.f;
  const uword n = in_.n_items, C = in_.n_classes;
  for (uword c = 0; c < C; ++c) {
    double* fc = f.colptr(c);
    for (uword i = 0; i < n; ++i) fc[i] = lik_[size_t(i) * C + c];
  }
}

void Fit::prepare_update() {
  const uword n = in_.n_items, C = in_.n_classes, T = in_.n_tissues;
  const arma::colvec& tl = in_.tissue_label;
  const arma::mat& p = out_.p;
  // Every read of the update is in bounds, or the update fails as the first
  // out-of-bounds read would.
  if (C > 0) {
    if (T > 0 && in_.alpha.n_elem < C)
      fail_bounds("Mat::operator(): index out of bounds");
    if (n > 0) {
      if (tl.n_elem < n || C > p.n_rows || n > p.n_cols)
        fail_bounds("Mat::operator(): index out of bounds");
    }
  }
  tissue_.resize(n);
  counted_in_.resize(n);
  for (uword i = 0; i < n && C > 0; ++i) {
    const double label = tl[i];
    const uword k = to_index(label);
    if (k >= T) fail_bounds("Mat::operator(): index out of bounds");
    tissue_[i] = k;
    counted_in_[i] = (label == double(k)) ? k : bad_index;
  }
  tissue_count_.zeros(C, T);
  next_count_.zeros(C, T);
  weight_.resize(size_t(C) * T);
  update_ready_ = true;
}

void Fit::update(uword t) {
  if (!update_ready_) prepare_update();
  const uword n = in_.n_items, C = in_.n_classes, T = in_.n_tissues;
  if (C == 0) return;
  arma::mat& p = out_.p;
  const arma::mat& f = out_.f;

  // Tissue counts of the memberships entering this update. After the first
  // update they were summed while the previous update normalised.
  if (!counts_ready_) {
    for (uword i = 0; i < n; ++i) {
      const uword k = counted_in_[i];
      if (k == bad_index) continue;
      const double* pc = p.colptr(i);
      double* tc = tissue_count_.colptr(k);
      for (uword c = 0; c < C; ++c) tc[c] += defined(pc[c]);
    }
    counts_ready_ = true;
  } else {
    tissue_count_.swap(next_count_);
  }

  for (uword c = 0; c < C; ++c)
    for (uword k = 0; k < T; ++k) {
      const double value = in_.alpha[c] + tissue_count_.at(c, k);
      out_.a.at(c, k) = value;
      out_.all_as.at(c, k, t) = value;
      weight_[size_t(k) * C + c] = std::exp(digamma(value));
    }

  next_count_.zeros();
  const uword R = p.n_rows;
  double* pm = p.memptr();
  double total[block];
  for (uword i0 = 0; i0 < n; i0 += block) {
    const uword len = std::min(block, n - i0);
    double* pb = pm + size_t(i0) * R;
    for (uword j = 0; j < len; ++j) {
      const double* w = weight_.data() + size_t(tissue_[i0 + j]) * C;
      const double* li = lik_.data() + size_t(i0 + j) * C;
      double* col = pb + size_t(j) * R;
      ZEPHOR_SIMD
      for (uword c = 0; c < C; ++c) col[c] = w[c] * li[c];
    }
    // Item totals in class order; the items of a block are independent, so
    // their sums run side by side instead of one after the other.
    std::fill(total, total + len, 0.0);
    for (uword c = 0; c < C; ++c)
      for (uword j = 0; j < len; ++j) total[j] += pb[size_t(j) * R + c];
    for (uword j = 0; j < len; ++j) {
      double* col = pb + size_t(j) * R;
      const double t = total[j];
      ZEPHOR_SIMD
      for (uword c = 0; c < C; ++c) col[c] = col[c] / t;
      const uword k = counted_in_[i0 + j];
      if (k == bad_index) continue;
      double* tc = next_count_.colptr(k);
      ZEPHOR_SIMD
      for (uword c = 0; c < C; ++c) tc[c] += defined(col[c]);
    }
    poller_.add(double(len) * C * 3);
  }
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
