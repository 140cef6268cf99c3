// The workspace of one shard of a sharded fit (shard.h): the loop's stages
// run on memberships, likelihoods and tissue structure kept between outer
// iterations.
#include "shard.h"

#include "start.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace zephor {

ShardWorkspace::ShardWorkspace(ShardLayout layout, const uword* bins,
                               const std::vector<double>& tissue,
                               const double* p, int threads)
    : layout_(std::move(layout)), bins_(bins),
      tissue_(tissue), threads_(std::max(threads, 1)) {
  const uword n = layout_.n_items, C = layout_.n_classes;
  p_.set_size(C, n);
  // Pages first touched by the threads that later update them.
  spread_fill(p, p_.memptr(), size_t(C) * n, threads_);
  a_.zeros(C, layout_.n_tissues);
  a_before_.zeros(C, layout_.n_tissues);
  sums_.prepare(layout_.n_groups, layout_.n_bins, C, threads_);
  ll_.reset(n);
}

void ShardWorkspace::accumulate(double* binned, double* class_weight,
                                WorkPoller& poller) {
  zephor::accumulate(bins_, layout_.n_items, p_, sums_, threads_, poller);
  sums_.to_array(binned);
  std::copy(sums_.class_weight.begin(), sums_.class_weight.end(),
            class_weight);
}

ShardUpdate ShardWorkspace::update(const double* density, bool first,
                                   WorkPoller& poller) {
  const ShardLayout& s = layout_;
  const uword n = s.n_items, C = s.n_classes;
  // Between two outer iterations nothing changes the memberships, so the
  // updates count them as the one-machine loop does: the first update of an
  // iteration takes the tissue counts that the last one made.
  items_.likelihoods(bins_, n, s.n_groups, s.n_bins, C, density, threads_,
                     poller);
  if (!items_.ready())
    items_.prepare(tissue_, n, s.n_tissues, C, s.alpha, p_, threads_, poller);
  const ObjectiveInput oi{n,       C,           s.n_groups,     s.n_bins,
                          density, items_.lik(), bins_,         items_.tissue(),
                          a_,      s.group_bins, s.bin_volume};
  scored_updates(items_, p_, a_, oi, terms_, ll_.data(), s.n_inner, threads_,
                 poller);
  ShardUpdate out;
  out.lost = terms_.lost();
  const bool compare = updated_ && !first;
  updated_ = true;
  if (out.lost) return out;
  out.objective = terms_.objective();
  if (compare) {
    // Largest change of a tissue's class proportion.
    const std::vector<double> now = posterior_means(a_);
    const std::vector<double> then = posterior_means(a_before_);
    double change = -std::numeric_limits<double>::infinity();
    for (size_t j = 0; j < now.size(); ++j) {
      const double d = std::fabs(now[j] - then[j]);
      change = (std::isnan(change) || std::isnan(d))
                   ? std::numeric_limits<double>::quiet_NaN()
                   : std::max(change, d);
    }
    out.prop_change = change;
  }
  a_before_ = a_;
  return out;
}

std::vector<uword> ShardWorkspace::lost_items() const {
  std::vector<uword> out;
  const uword C = p_.n_rows;
  for (uword i = 0; i < p_.n_cols; ++i) {
    const double* col = p_.colptr(i);
    for (uword c = 0; c < C; ++c)
      if (std::isnan(col[c])) {
        out.push_back(i);
        break;
      }
  }
  return out;
}

void ShardWorkspace::tally(double* sums, double* counts,
                           double* weight) const {
  // Once per fit, in item order.
  const uword n = p_.n_cols, C = p_.n_rows, T = layout_.n_tissues;
  std::fill(sums, sums + size_t(C) * T, 0.0);
  std::fill(counts, counts + size_t(C) * T, 0.0);
  std::vector<long double> total(C, 0.0L);
  for (uword i = 0; i < n; ++i) {
    const double* col = p_.colptr(i);
    const size_t k = size_t(tissue_[i]) * C;
    uword best = 0;
    for (uword c = 0; c < C; ++c) {
      sums[k + c] += col[c];
      total[c] += col[c];
      if (col[c] > col[best]) best = c;
    }
    counts[k + best] += 1;
  }
  for (uword c = 0; c < C; ++c) weight[c] = double(total[c]);
}

void ShardWorkspace::shares(const double* density, const double* peak,
                            const double* weight, double* out) const {
  // The bins are checked bin numbers, so their unsigned ints have the bits
  // of the same ints: the shares read them where they are.
  const uword n = layout_.n_items, G = layout_.n_groups;
  smoother_shares(p_.memptr(), layout_.n_classes, n,
                  reinterpret_cast<const int*>(bins_), G, density,
                  layout_.n_bins, peak, weight, out, threads_);
}

}  // namespace zephor
