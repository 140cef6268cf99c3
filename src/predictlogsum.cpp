// One-pass scoring: per-item, per-class log-sums of the fitted densities and
// the memberships they give under given tissue parameters.
#include "zephor.h"

namespace zephor {

void predict_memberships(const arma::colvec& tissue_label, const arma::mat& a,
                         uword n_classes, const arma::mat& f, arma::mat& p) {
  const uword n = f.n_rows, C = n_classes;
  if (n == 0) return;
  // Checked item by item in the order of the score pass: the label, then the
  // parameters of every class in the item's tissue, then the maximum.
  if (C == 0) fail_logic("max(): object has no elements");
  if (tissue_label.n_elem < n || C > a.n_rows)
    fail_bounds("Mat::operator(): index out of bounds");
  std::vector<uword> tissue(n);
  for (uword i = 0; i < n; ++i) {
    tissue[i] = to_index(tissue_label[i]);
    if (tissue[i] >= a.n_cols)
      fail_bounds("Mat::operator(): index out of bounds");
  }
  arma::mat log_weight(C, a.n_cols);
  for (uword t = 0; t < a.n_cols; ++t)
    for (uword c = 0; c < C; ++c) log_weight.at(c, t) = digamma(a.at(c, t));
  softmax_memberships(log_weight, tissue, f, p, nullptr, nullptr, nullptr);
}

}  // namespace zephor
