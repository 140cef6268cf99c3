// Hartigan-Wong k-means (kmeans.h). Every sum, product and comparison is
// made in the order of the algorithm as R runs it, so that the same centres
// give the same clusters and the same within sums of squares to the bit;
// the start draws its centres in R exactly as kmeans() draws them.
#include "kmeans.h"
#include "threads.h"

#include <algorithm>
#include <limits>
#include <cstring>

namespace zephor {

namespace {

constexpr double big = 1e30;

// Centres are stored k apart rounded up to whole lanes, so that one item's
// distances to all of them are summed side by side.
constexpr uword lane = 4;

inline uword padded(uword k) { return (k + lane - 1) / lane * lane; }

#if defined(__GNUC__)
typedef double lanes4 __attribute__((vector_size(32), aligned(8)));

// Squared distances of the item ai (features m apart) to the centres c
// (kp apart) of NB lanes each: every lane sums its features in order from
// 0, as the scalar sum does, so each distance has the same bits.
template <int NB>
__attribute__((always_inline)) inline void lane_dist(const double* ai,
                                                     uword m, uword p,
                                                     const double* c,
                                                     uword kp, double* out) {
  lanes4 s[NB];
  for (int b = 0; b < NB; ++b) s[b] = lanes4{};
  for (uword j = 0; j < p; ++j) {
    const double v = ai[size_t(j) * m];
    const double* cj = c + size_t(j) * kp;
    for (int b = 0; b < NB; ++b) {
      lanes4 cb;
      __builtin_memcpy(&cb, cj + b * lane, sizeof cb);
      const lanes4 e = v - cb;
      s[b] = s[b] + e * e;
    }
  }
  for (int b = 0; b < NB; ++b) __builtin_memcpy(out + b * lane, &s[b], sizeof s[b]);
}
#endif

// The items, centres and state of one run, with the 1-based indices of the
// algorithm's own description: item i, cluster l, feature j.
struct Run {
  const double* a;
  uword m, p, k, kp;
  double* c;
  int *ic1, *ic2, *nc, *ncp, *itran, *live;
  double *d, *an1, *an2;
  double* all;  // kp: an item's distances to every centre

  double A(uword i, uword j) const { return a[(i - 1) + (j - 1) * size_t(m)]; }
  double& C(uword l, uword j) { return c[(l - 1) + (j - 1) * size_t(kp)]; }

  // all[l - 1] = dist(i, l) for every l. Sums only grow as they go (every
  // term is a square), so a whole sum reaches a bound exactly where the
  // partial sums of within() do; a NaN breaks that, and false sends the
  // item down the scalar path.
  bool dist_all(uword i) {
    const double* ai = a + (i - 1);
#if defined(__GNUC__)
    switch (kp / lane) {
      case 1: lane_dist<1>(ai, m, p, c, kp, all); break;
      case 2: lane_dist<2>(ai, m, p, c, kp, all); break;
      case 3: lane_dist<3>(ai, m, p, c, kp, all); break;
      case 4: lane_dist<4>(ai, m, p, c, kp, all); break;
      default: return false;
    }
    bool ok = true;
    for (uword l = 0; l < k; ++l) ok &= all[l] == all[l];
    return ok;
#else
    (void)ai;
    return false;
#endif
  }

  // Squared distance of item i to centre l.
  double dist(uword i, uword l) {
    double s = 0;
    for (uword j = 1; j <= p; ++j) {
      const double e = A(i, j) - C(l, j);
      s = s + e * e;
    }
    return s;
  }

  // Whether item i is nearer centre l than the squared distance bound: the
  // sum stops as soon as it reaches the bound; out is the whole sum when
  // it does not.
  bool within(uword i, uword l, double bound, double& out) {
    double s = 0;
    for (uword j = 1; j <= p; ++j) {
      const double e = A(i, j) - C(l, j);
      s = s + e * e;
      if (s >= bound) return false;
    }
    out = s;
    return true;
  }

  // Moves item i from l1 to l2, updating their centres and factors.
  void transfer(uword i, int l1, int l2) {
    const double al1 = nc[l1], alw = al1 - 1.0;
    const double al2 = nc[l2], alt = al2 + 1.0;
    for (uword j = 1; j <= p; ++j) {
      C(l1, j) = (C(l1, j) * al1 - A(i, j)) / alw;
      C(l2, j) = (C(l2, j) * al2 + A(i, j)) / alt;
    }
    nc[l1]--;
    nc[l2]++;
    an2[l1] = alw / al1;
    an1[l1] = big;
    if (alw > 1.0) an1[l1] = alw / (alw - 1.0);
    an1[l2] = alt / al2;
    an2[l2] = alt / (alt + 1.0);
    ic1[i] = l2;
    ic2[i] = l1;
  }

  // Centre l at distance db < dt2 from item i becomes its nearest (ic1,
  // dt1) or next nearest (ic2, dt2).
  void nearer(uword i, uword l, double db, double& dt1, double& dt2) {
    if (db < dt1) {
      dt2 = dt1;
      ic2[i] = ic1[i];
      dt1 = db;
      ic1[i] = int(l);
    } else {
      dt2 = db;
      ic2[i] = int(l);
    }
  }

  // dist() and within() of item i, read from all[] where dist_all() has
  // filled it (lanes).
  double dist_of(bool lanes, uword i, uword l) {
    return lanes ? all[l - 1] : dist(i, l);
  }
  bool within_of(bool lanes, uword i, uword l, double bound, double& out) {
    if (!lanes) return within(i, l, bound, out);
    out = all[l - 1];
    return !(out >= bound);
  }

  // Every item to its nearest centre (ic1) and next nearest (ic2).
  void assign() {
    for (uword i = 1; i <= m; ++i) {
      const bool lanes = dist_all(i);
      ic1[i] = 1;
      ic2[i] = 2;
      double dt1 = dist_of(lanes, i, 1), dt2 = dist_of(lanes, i, 2);
      if (dt1 > dt2) {
        ic1[i] = 2;
        ic2[i] = 1;
        std::swap(dt1, dt2);
      }
      for (uword l = 3; l <= k; ++l) {
        double db;
        if (within_of(lanes, i, l, dt2, db)) nearer(i, l, db, dt1, dt2);
      }
    }
  }

  // The optimal-transfer stage: one pass over the items.
  void optra(uword& indx) {
    const int M = int(m);
    for (uword l = 1; l <= k; ++l)
      if (itran[l] == 1) live[l] = M + 1;
    for (uword i = 1; i <= m; ++i) {
      ++indx;
      const int l1 = ic1[i];
      if (nc[l1] != 1) {
        const bool lanes = dist_all(i);
        if (ncp[l1] != 0) d[i] = dist_of(lanes, i, l1) * an1[l1];
        int l2 = ic2[i];
        const int ll = l2;
        double r2 = dist_of(lanes, i, l2) * an2[l2];
        for (uword l = 1; l <= k; ++l) {
          const int L = int(l);
          if ((int(i) >= live[l1] && int(i) >= live[L]) || L == l1 || L == ll)
            continue;
          double dc;
          if (!within_of(lanes, i, l, r2 / an2[L], dc)) continue;
          r2 = dc * an2[L];
          l2 = L;
        }
        if (r2 >= d[i]) {
          ic2[i] = l2;
        } else {
          indx = 0;
          live[l1] = M + int(i);
          live[l2] = M + int(i);
          ncp[l1] = int(i);
          ncp[l2] = int(i);
          transfer(i, l1, l2);
        }
      }
      if (indx == m) return;
    }
    for (uword l = 1; l <= k; ++l) {
      itran[l] = 0;
      live[l] -= M;
    }
  }

  // The quick-transfer stage; false when its steps exceeded max_steps.
  bool qtran(uword& indx, long long max_steps) {
    const long long M = (long long)m;
    long long icoun = 0, istep = 0;
    for (;;) {
      for (uword i = 1; i <= m; ++i) {
        ++icoun;
        ++istep;
        if (istep >= max_steps) return false;
        const int l1 = ic1[i], l2 = ic2[i];
        if (nc[l1] != 1) {
          if (istep <= ncp[l1]) d[i] = dist(i, l1) * an1[l1];
          if (istep < ncp[l1] || istep < ncp[l2]) {
            double dd;
            if (within(i, uword(l2), d[i] / an2[l2], dd)) {
              icoun = 0;
              indx = 0;
              itran[l1] = 1;
              itran[l2] = 1;
              ncp[l1] = int(istep + M);
              ncp[l2] = int(istep + M);
              transfer(i, l1, l2);
            }
          }
        }
        if (icoun == M) return true;
      }
    }
  }
};

Run make_run(const double* a, uword m, uword p, const double* c0, uword k,
             KmeansScratch& s, int* cluster) {
  const uword kp = padded(k);
  for (uword j = 0; j < p; ++j)
    std::copy(c0 + size_t(j) * k, c0 + size_t(j + 1) * k,
              s.c.begin() + size_t(j) * kp);
  // One-based: element 0 of every array is unused.
  return Run{a,           m,           p,         k,         kp,
             s.c.data(),  cluster - 1, s.ic2.data(), s.nc.data(),
             s.ncp.data(), s.itran.data(), s.live.data(), s.d.data(),
             s.an1.data(), s.an2.data(), s.all.data()};
}

}  // namespace

void KmeansScratch::reset(uword m, uword k, uword p) {
  ic2.assign(m + 1, 0);
  d.assign(m + 1, 0.0);
  nc.assign(k + 1, 0);
  ncp.assign(k + 1, 0);
  itran.assign(k + 1, 0);
  live.assign(k + 1, 0);
  an1.assign(k + 1, 0.0);
  an2.assign(k + 1, 0.0);
  c.assign(size_t(padded(k)) * p, 0.0);
  all.assign(padded(k), 0.0);
}

bool kmeans_empty_start(const double* a, uword m, uword p, const double* c0,
                        uword k, KmeansScratch& s) {
  if (k < 2 || k >= m) return false;
  std::vector<int> cluster(m);
  Run r = make_run(a, m, p, c0, k, s, cluster.data());
  r.assign();
  std::fill(s.nc.begin(), s.nc.end(), 0);
  for (uword i = 1; i <= m; ++i) r.nc[r.ic1[i]]++;
  for (uword l = 1; l <= k; ++l)
    if (r.nc[l] == 0) return true;
  return false;
}

int hartigan_wong(const double* a, uword m, uword p, const double* c0,
                  uword k, int iter_max, int* cluster, double* total,
                  KmeansScratch& s, double* centres) {
  *total = 0;
  if (k <= 1 || k >= m) return 3;
  Run r = make_run(a, m, p, c0, k, s, cluster);
  r.assign();
  // Centres as the means of their items.
  for (uword l = 1; l <= k; ++l) {
    r.nc[l] = 0;
    for (uword j = 1; j <= p; ++j) r.C(l, j) = 0;
  }
  for (uword i = 1; i <= m; ++i) {
    const int l = r.ic1[i];
    r.nc[l]++;
    for (uword j = 1; j <= p; ++j) r.C(l, j) = r.C(l, j) + r.A(i, j);
  }
  for (uword l = 1; l <= k; ++l) {
    if (r.nc[l] == 0) return 1;
    const double aa = r.nc[l];
    for (uword j = 1; j <= p; ++j) r.C(l, j) = r.C(l, j) / aa;
    r.an2[l] = aa / (aa + 1.0);
    r.an1[l] = big;
    if (aa > 1.0) r.an1[l] = aa / (aa - 1.0);
    r.itran[l] = 1;
    r.ncp[l] = -1;
  }
  // The quick-transfer steps allowed, as kmeans() sets them.
  const long long max_steps = std::min<long long>(2147483647LL, 50LL * m);
  uword indx = 0;
  int fault = 2;
  for (int it = 1; it <= iter_max; ++it) {
    r.optra(indx);
    if (indx == m) {
      fault = 0;
      break;
    }
    if (!r.qtran(indx, max_steps)) {
      fault = 4;
      break;
    }
    if (k == 2) {
      fault = 0;
      break;
    }
    for (uword l = 1; l <= k; ++l) r.ncp[l] = 0;
  }
  // The within sums of squares about the final means, feature by feature.
  std::vector<double>& wss = s.an1;  // free now
  for (uword l = 1; l <= k; ++l) {
    wss[l] = 0;
    for (uword j = 1; j <= p; ++j) r.C(l, j) = 0;
  }
  for (uword i = 1; i <= m; ++i) {
    const int l = r.ic1[i];
    for (uword j = 1; j <= p; ++j) r.C(l, j) = r.C(l, j) + r.A(i, j);
  }
  for (uword j = 1; j <= p; ++j) {
    for (uword l = 1; l <= k; ++l) r.C(l, j) = r.C(l, j) / double(r.nc[l]);
    for (uword i = 1; i <= m; ++i) {
      const int l = r.ic1[i];
      const double da = r.A(i, j) - r.C(l, j);
      wss[l] = wss[l] + da * da;
    }
  }
  long double sum = 0;
  for (uword l = 1; l <= k; ++l) sum += wss[l];
  *total = double(sum);
  if (centres != nullptr)
    for (uword j = 0; j < p; ++j)
      std::copy(r.c + size_t(j) * r.kp, r.c + size_t(j) * r.kp + k,
                centres + size_t(j) * k);
  return fault;
}

void kmeans_runs(const double* const* a, uword m, uword p,
                 const double* centres, uword k, uword S, int iter_max,
                 int* clusters, double* totals, int* faults, double* means,
                 int threads) {
  // A run is one thread's serial work, so its result never depends on the
  // thread count; a run makes a few tens of passes of m k p.
  const int t = threads_for(double(m) * k * p * S * 50,
                            std::min<int>(threads, int(S)));
  std::vector<KmeansScratch> scratch(std::max(t, 1));
  for (KmeansScratch& s : scratch) s.reset(m, k, p);
  for_blocks(0, S, t, [&](size_t r, int w) {
    double* mean = means + r * size_t(k) * p;
    faults[r] = hartigan_wong(a[r], m, p, centres + r * size_t(k) * p, k,
                              iter_max, clusters + r * size_t(m), totals + r,
                              scratch[w], mean);
    // A run that stopped before it had clusters has no means.
    if (faults[r] == 1 || faults[r] == 3)
      std::fill(mean, mean + size_t(k) * p,
                std::numeric_limits<double>::quiet_NaN());
  });
}

std::vector<uword> distinct_rows(const double* x, uword m, uword p) {
  // Open addressing on a hash of every row's values (-0 read as 0, so
  // that equal rows hash alike); equal hashes are compared value by value.
  auto row_hash = [&](uword i) {
    std::uint64_t h = 1469598103934665603ULL;
    for (uword j = 0; j < p; ++j) {
      double v = x[i + size_t(j) * m];
      if (v == 0) v = 0;
      std::uint64_t b;
      std::memcpy(&b, &v, sizeof b);
      h = (h ^ b) * 1099511628211ULL;
      h ^= h >> 29;
    }
    return h;
  };
  auto same = [&](uword a, uword b) {
    for (uword j = 0; j < p; ++j)
      if (!(x[a + size_t(j) * m] == x[b + size_t(j) * m])) return false;
    return true;
  };
  size_t cap = 16;
  while (cap < 2 * size_t(m)) cap *= 2;
  std::vector<uword> slot(cap, uword(-1));
  std::vector<std::uint64_t> hash(cap, 0);
  std::vector<uword> keep;
  for (uword i = 0; i < m; ++i) {
    const std::uint64_t h = row_hash(i);
    size_t at = size_t(h) & (cap - 1);
    bool found = false;
    while (slot[at] != uword(-1)) {
      if (hash[at] == h && same(slot[at], i)) {
        found = true;
        break;
      }
      at = (at + 1) & (cap - 1);
    }
    if (found) continue;
    slot[at] = i;
    hash[at] = h;
    keep.push_back(i);
  }
  return keep;
}

}  // namespace zephor
