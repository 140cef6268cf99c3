// The native state of one shard of a sharded fit, kept where the shard lives
// for the whole fit.
//
// A shard's stages run once per outer iteration. Made afresh every time,
// they would copy the memberships into a new array, allocate the
// likelihoods and the items' terms, and rebuild the tissue structure of
// the membership updates. The workspace keeps all of that between
// iterations, as the one-machine loop keeps it, and runs the loop's own
// stages on it (accumulate, ItemUpdates, ItemTerms), so that an iteration
// allocates nothing sized by the items and the memberships are updated in
// place.
#ifndef ZEPHOR_SHARD_H
#define ZEPHOR_SHARD_H

#include "zephor.h"

#include <vector>

namespace zephor {

// What stays fixed for a shard during a fit, checked by the caller.
struct ShardLayout {
  uword n_items, n_groups, n_bins, n_classes, n_tissues;
  int n_inner;                     // at least 1
  std::vector<uword> group_bins;   // bins of every group, at most n_bins
  std::vector<double> bin_volume;  // volume of one bin of every group
  arma::colvec alpha;              // one per class
};

struct ShardUpdate {
  bool lost = false;             // a membership became NaN
  double objective = NA_REAL;    // the shard's part (NA when lost)
  double prop_change = NA_REAL;  // NA on the first update of the fit
};

class ShardWorkspace {
 public:
  // bins: n_items x n_groups, group-major, each below n_bins; the caller
  // keeps them alive as long as the workspace. tissue: the 0-based tissue
  // of every item, below n_tissues. p: the start memberships, classes x
  // items, copied.
  ShardWorkspace(ShardLayout layout, const uword* bins,
                 const std::vector<double>& tissue, const double* p,
                 int threads);

  const ShardLayout& layout() const { return layout_; }

  // The shard's binned class weights, bins x groups x classes (R's
  // layout), and class weights (n_classes) from its current memberships.
  void accumulate(double* binned, double* class_weight, WorkPoller& poller);

  // Given the class densities of all shards (groups x bins x classes,
  // class-minor): the likelihoods and n_inner membership updates of the
  // shard's items, in place. first: the fit's first update, which has no
  // proportions to compare with.
  ShardUpdate update(const double* density, bool first, WorkPoller& poller);

  const arma::mat& memberships() const { return p_; }
  // Alpha plus the tissue counts after the last update, classes x tissues.
  const arma::mat& dirichlet() const { return a_; }
  bool updated() const { return updated_; }
  // 0-based items whose memberships hold a NaN.
  std::vector<uword> lost_items() const;

  // Per tissue (classes x tissues): the summed memberships of its items
  // and the items whose most likely class (the first of equal ones) each
  // class is; weight: every class's summed memberships.
  void tally(double* sums, double* counts, double* weight) const;

  // Every group's and class's share of the items in their own smoothed
  // density (see smoother_shares): density bins x groups x classes, peak
  // per group, weight per class; out groups x classes.
  void shares(const double* density, const double* peak,
              const double* weight, double* out) const;

 private:
  ShardLayout layout_;
  const uword* bins_;
  arma::colvec tissue_;
  int threads_;
  arma::mat p_;
  arma::mat a_, a_before_;
  bool updated_ = false;
  BinnedSums sums_;
  ItemUpdates items_;
  ItemTerms terms_;
  Scratch<double> ll_;
};

}  // namespace zephor

#endif
