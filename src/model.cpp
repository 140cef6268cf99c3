// The modelling layer's arithmetic around the fit: the objective, the
// posterior-mean proportions and the progress line of every outer iteration.
//
// Every value is formed as R forms it in the modelling layer, so that the
// native loop gives the bits of the loop that steps the fit from R: sums
// that R accumulates in long double (sum, colSums, rowSums) are accumulated
// in long double here too, in the same order.
#include "zephor.h"
#include "threads.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>

namespace zephor {

namespace {

constexpr double not_available = std::numeric_limits<double>::quiet_NaN();

// R's max() of two numbers: NaN when either is.
inline double max_na(double x, double y) {
  if (std::isnan(x) || std::isnan(y)) return not_available;
  return x > y ? x : y;
}

}  // namespace

std::vector<double> posterior_means(const arma::mat& a) {
  const uword C = a.n_rows, T = a.n_cols;
  std::vector<double> prop(size_t(T) * C);
  for (uword k = 0; k < T; ++k) {
    long double sum = 0.0L;
    for (uword c = 0; c < C; ++c) sum += a.at(c, k);
    const double total = double(sum);
    for (uword c = 0; c < C; ++c) prop[size_t(k) * C + c] = a.at(c, k) / total;
  }
  return prop;
}

ObjectiveWeights objective_weights(const ObjectiveInput& in) {
  const uword C = in.n_classes, G = in.n_groups, B = in.n_bins;
  const uword T = in.a.n_cols;
  ObjectiveWeights w;
  // log of prod_g Z(g, c): the group's densities summed over its own bins,
  // times the volume of one bin. A class whose density is 0 everywhere has
  // log Z = Inf, so that its terms vanish.
  w.log_z.assign(C, 0.0);
  for (uword g = 0; g < G; ++g) {
    const uword gb = in.group_bins[g];
    for (uword c = 0; c < C; ++c) {
      long double z = 0.0L;
      for (uword b = 0; b < gb; ++b) z += in.density[(size_t(g) * B + b) * C + c];
      w.log_z[c] = w.log_z[c] + std::log(double(z) * in.bin_volume[g]);
    }
  }
  for (double& v : w.log_z)
    if (std::isnan(v) || v == -std::numeric_limits<double>::infinity())
      v = std::numeric_limits<double>::infinity();

  const std::vector<double> prop = posterior_means(in.a);
  w.weight.resize(size_t(T) * C);
  w.log_prop.resize(size_t(T) * C);
  for (uword k = 0; k < T; ++k)
    for (uword c = 0; c < C; ++c) {
      const size_t at = size_t(k) * C + c;
      const double v = prop[at] * std::exp(-w.log_z[c]);
      w.weight[at] = std::isfinite(v) ? v : 0.0;
      w.log_prop[at] = std::log(prop[at]);
    }
  return w;
}

double log_domain_term(const ObjectiveInput& in, const ObjectiveWeights& w,
                       uword i, double* x) {
  // The product over groups under- or overflowed: the item again, in the
  // log domain.
  const uword n = in.n_items, C = in.n_classes, G = in.n_groups, B = in.n_bins;
  const uword k = in.tissue[i];
  for (uword c = 0; c < C; ++c) x[c] = 0.0;
  for (uword g = 0; g < G; ++g) {
    const double* dens =
        in.density + (size_t(g) * B + in.bins[size_t(g) * n + i]) * C;
    for (uword c = 0; c < C; ++c) x[c] = x[c] + std::log(dens[c]);
  }
  double mx = -std::numeric_limits<double>::infinity();
  bool na = false;
  for (uword c = 0; c < C; ++c) {
    x[c] = x[c] + w.log_prop[size_t(k) * C + c] - w.log_z[c];
    if (std::isnan(x[c])) na = true;
    else if (x[c] > mx) mx = x[c];
  }
  if (na) return not_available;
  if (!std::isfinite(mx)) return mx;
  long double s = 0.0L;
  for (uword c = 0; c < C; ++c) s += std::exp(x[c] - mx);
  return mx + std::log(double(s));
}

void redo_terms(const ObjectiveInput& in, const ObjectiveWeights& w,
                const unsigned char* redo, uword block, double* ll,
                int threads) {
  const uword n = in.n_items, C = in.n_classes;
  const uword n_blocks = (n + block - 1) / block;
  std::vector<uword> todo;
  for (uword b = 0; b < n_blocks; ++b)
    if (redo[b]) todo.push_back(b);
  if (todo.empty()) return;
  const double work = double(block) * (in.n_groups + 2) * C * 20;
  const int t = threads_for(work * todo.size(), threads);
  std::vector<double> xs(size_t(std::max(t, 1)) * std::max<uword>(C, 1));
  for_blocks(0, todo.size(), t, [&](size_t j, int worker) {
    const uword i0 = todo[j] * block, i1 = std::min(n, i0 + block);
    double* x = xs.data() + size_t(worker) * std::max<uword>(C, 1);
    for (uword i = i0; i < i1; ++i)
      if (!std::isfinite(ll[i])) ll[i] = log_domain_term(in, w, i, x);
  });
}

double sum_terms(const double* ll, uword n) {
  // One sum through all items, in item order.
  long double s = 0.0L;
  for (uword i = 0; i < n; ++i) s += ll[i];
  if (s > std::numeric_limits<double>::max())
    return std::numeric_limits<double>::infinity();
  if (s < -std::numeric_limits<double>::max())
    return -std::numeric_limits<double>::infinity();
  return double(s);
}

double model_objective(const ObjectiveInput& in, double* ll, int threads,
                       WorkPoller& poller) {
  const uword n = in.n_items, C = in.n_classes;
  const ObjectiveWeights w = objective_weights(in);
  const uword n_blocks = (n + item_block - 1) / item_block;
  const double block_work = double(item_block) * (C + 1);
  const int t = threads_for(block_work * n_blocks, threads);
  std::vector<unsigned char> redo(n_blocks, 0);
  auto item_terms = [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    bool again = false;
    for (uword i = i0; i < i1; ++i) {
      const double* li = in.lik + size_t(i) * C;
      const double* wt = w.weight.data() + size_t(in.tissue[i]) * C;
      double total = 0.0;
      for (uword c = 0; c < C; ++c) total += li[c] * wt[c];
      const double v = std::log(total);
      again |= !std::isfinite(v);
      ll[i] = v;
    }
    redo[blk] = again;
  };
  const uword chunk =
      std::max<uword>(uword(4.0e6 * t / block_work), 4 * uword(t));
  for (uword b0 = 0; b0 < n_blocks; b0 += chunk) {
    const uword b1 = std::min(n_blocks, b0 + chunk);
    for_blocks(b0, b1, t, item_terms);
    poller.add(block_work * (b1 - b0));
  }
  redo_terms(in, w, redo.data(), item_block, ll, threads);
  return sum_terms(ll, n);
}

namespace {

// R's round() of a number to a whole number: halves to even.
inline double r_round(double x) { return std::nearbyint(x); }

// x %/% y and x %% y of R for finite doubles.
inline double r_div(double x, double y) {
  const double q = std::floor(x / y), tmp = x - q * y;
  return q + std::floor(tmp / y);
}
inline double r_mod(double x, double y) {
  const double tmp = x - std::floor(x / y) * y;
  return tmp - std::floor(tmp / y) * y;
}

std::string seconds_text(double s) {
  char buf[64];
  if (s < 60)
    std::snprintf(buf, sizeof buf, "%.1fs", s);
  else if (s < 3600)
    std::snprintf(buf, sizeof buf, "%dm%02ds", int(r_div(s, 60)),
                  int(r_round(r_mod(s, 60))));
  else
    std::snprintf(buf, sizeof buf, "%dh%02dm", int(r_div(s, 3600)),
                  int(r_round(r_mod(s, 3600) / 60)));
  return buf;
}

// A double as R's sprintf() shows it: non-finite values by name.
std::string number_text(const char* format, double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) {
    const bool plus = std::string(format).find('+') != std::string::npos;
    return x > 0 ? (plus ? "+Inf" : "Inf") : "-Inf";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, format, x);
  return buf;
}

}  // namespace

std::string progress_line(int it, const LoopTrace& tr, int max_outer,
                          double tol) {
  const size_t i = size_t(it) - 1;
  double left_it = double(max_outer) - it;
  const double now = tr.criterion[i];
  if (!std::isnan(now) && now < tol) {
    left_it = 0;
  } else if (it >= 3 && !std::isnan(tr.criterion[i - 1]) &&
             tr.criterion[i - 1] > now && now > 0) {
    const double rate = now / tr.criterion[i - 1];
    left_it = std::min(left_it, std::ceil(std::log(tol / now) / std::log(rate)));
  }
  const double change =
      it > 1 ? tr.objective[i] - tr.objective[i - 1] : not_available;
  const double elapsed = tr.seconds[i];
  std::string line = "iteration ";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%3d", it);
  line += buf;
  line += "  objective " + number_text("%#.8g", tr.objective[i]);
  line += "  change " +
          (std::isnan(change) ? std::string("    -     ")
                              : number_text("%+.3e", change));
  line += "  criterion " +
          (std::isnan(now) ? std::string("    -    ") : number_text("%.3e", now));
  line += "  elapsed " + seconds_text(elapsed);
  line += "  left ~" + seconds_text(left_it * elapsed / it) + "\n";
  return line;
}

// ------------------------------------------------- standard deviations --

// The mean of the column xx (n values) as var() forms it, from sum, its long
// double sum in item order: refined by a second pass where it is finite,
// then rounded to a double.
inline double var_mean(const double* xx, uword n, long double sum) {
  long double tmp = sum / n;
  if (std::isfinite(double(tmp))) {
    long double dev = 0.0L;
    for (uword k = 0; k < n; ++k) dev += (xx[k] - tmp);
    tmp = tmp + dev / n;
  }
  return double(tmp);
}

// sd() of every column of x (n x cols, n >= 2; na where the column has NA
// or NaN), as var() forms it: a mean
// in long double refined by a second pass where it is finite, then the sum
// of squared long double deviations over n - 1. Columns in parallel, each
// one chain in item order, so the same bits for any thread count.
void column_sds(const double* x, uword n, uword cols, double na, double* out,
                int threads) {
  // Every term is a step of a long double chain, several operations' time.
  const int t = threads_for(12.0 * n * cols, std::min<int>(threads, int(cols)));
  for_blocks(0, cols, t, [&](size_t f, int) {
    const double* xx = x + size_t(f) * n;
    long double sum = 0.0L;
    bool missing = false;
    for (uword k = 0; k < n; ++k) {
      sum += xx[k];
      missing |= std::isnan(xx[k]);
    }
    // var() gives NA for a column with NA or NaN, whatever else it holds.
    if (missing) {
      out[f] = na;
      return;
    }
    const long double xm = var_mean(xx, n, sum);
    sum = 0.0L;
    for (uword k = 0; k < n; ++k) sum += (xx[k] - xm) * (xx[k] - xm);
    out[f] = std::sqrt(double(sum / static_cast<long double>(n - 1)));
  });
}

// ------------------------------------------------------- covariances --

// cov(x) or cor(x) of a finite x (n x cols, n >= 2) with their bits: every
// column's mean as var() forms it (above), every pair's sum of long double
// products of deviations in item order over n - 1; a correlation divides
// that covariance by the product of the two standard deviations (the
// square roots of the variances), kept within [-1, 1], and is NA where a
// column has no spread. Pairs in parallel, each one chain.
void column_covariances(const double* x, uword n, uword cols, bool cor,
                        double na, double* out, int threads) {
  column_covariances(&x, &n, 1, cols, cor, na, &out, threads);
}

void column_covariances(const double* const* xs, const uword* ns, uword mats,
                        uword cols, bool cor, double na, double* const* outs,
                        int threads) {
  // The matrices' columns and pairs are tasks of one pass each, so that
  // several small matrices share the threads.
  double cells = 0;
  for (uword m = 0; m < mats; ++m) cells += double(ns[m]) * cols;
  std::vector<long double> mean(size_t(mats) * cols);
  // Every term is a step of a long double chain, several operations' time.
  const int tm = threads_for(8.0 * cells,
                             int(std::min<double>(threads, double(mats) * cols)));
  for_blocks(0, size_t(mats) * cols, tm, [&](size_t task, int) {
    const uword m = uword(task / cols), f = uword(task % cols), n = ns[m];
    const double* xx = xs[m] + size_t(f) * n;
    long double sum = 0.0L;
    for (uword k = 0; k < n; ++k) sum += xx[k];
    mean[task] = var_mean(xx, n, sum);
  });
  const size_t n_pairs = size_t(cols) * (cols + 1) / 2;
  std::vector<uword> first(n_pairs), second(n_pairs);
  for (uword i = 0, at = 0; i < cols; ++i)
    for (uword j = 0; j <= i; ++j, ++at) {
      first[at] = i;
      second[at] = j;
    }
  std::vector<long double> sums(size_t(mats) * n_pairs);
  const int tp = threads_for(
      8.0 * cells * (cols + 1) / 2,
      int(std::min<double>(threads, double(mats) * n_pairs)));
  for_blocks(0, size_t(mats) * n_pairs, tp, [&](size_t task, int) {
    const uword m = uword(task / n_pairs), n = ns[m];
    const size_t at = task % n_pairs;
    const double* xx = xs[m] + size_t(first[at]) * n;
    const double* yy = xs[m] + size_t(second[at]) * n;
    const long double xxm = mean[size_t(m) * cols + first[at]],
                      yym = mean[size_t(m) * cols + second[at]];
    long double sum = 0.0L;
    for (uword k = 0; k < n; ++k) sum += (xx[k] - xxm) * (yy[k] - yym);
    sums[task] = sum;
  });
  for (uword m = 0; m < mats; ++m) {
    double* out = outs[m];
    const long double n1 = static_cast<long double>(ns[m] - 1);
    for (size_t at = 0; at < n_pairs; ++at) {
      const uword i = first[at], j = second[at];
      const double v = double(sums[size_t(m) * n_pairs + at] / n1);
      out[size_t(j) * cols + i] = out[size_t(i) * cols + j] = v;
    }
    if (!cor) continue;
    // The standard deviations from the covariances as returned.
    std::vector<double> sd(cols);
    for (uword i = 0; i < cols; ++i)
      sd[i] = std::sqrt(out[size_t(i) * cols + i]);
    for (uword i = 0; i < cols; ++i) {
      for (uword j = 0; j < i; ++j) {
        double r;
        if (sd[i] == 0 || sd[j] == 0) {
          r = na;
        } else {
          r = out[size_t(j) * cols + i] / (sd[i] * sd[j]);
          r = r > 1.0 ? 1.0 : (r < -1.0 ? -1.0 : r);
        }
        out[size_t(j) * cols + i] = out[size_t(i) * cols + j] = r;
      }
      out[size_t(i) * cols + i] = 1.0;
    }
  }
}

// ------------------------------------------------------- start classes --

void class_residuals(const double* z, uword n, uword p, const int* labels,
                     uword n_labels, double* out, int threads) {
  std::vector<double> count(n_labels, 0.0);
  for (uword i = 0; i < n; ++i) count[size_t(labels[i] - 1)] += 1.0;
  // Every class's sum of a column is one chain in item order from +0, as
  // rowsum() adds it; the columns in parallel.
  std::vector<double> mean(size_t(n_labels) * p, 0.0);
  const int tc = threads_for(4.0 * n * p, std::min<int>(threads, int(p)));
  for_blocks(0, p, tc, [&](size_t f, int) {
    const double* zf = z + size_t(f) * n;
    double* mf = mean.data() + size_t(f) * n_labels;
    for (uword i = 0; i < n; ++i) mf[labels[i] - 1] += zf[i];
    for (uword k = 0; k < n_labels; ++k)
      if (count[k] > 0) mf[k] /= count[k];
  });
  const int t = threads_for(4.0 * n * p, threads);
  for_blocks(0, (n + item_block - 1) / item_block, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    for (uword f = 0; f < p; ++f) {
      const double* zf = z + size_t(f) * n;
      const double* mf = mean.data() + size_t(f) * n_labels;
      double* of = out + size_t(f) * n;
      for (uword i = i0; i < i1; ++i) of[i] = zf[i] - mf[labels[i] - 1];
    }
  });
}

std::vector<uword> class_blocks(const double* z, uword n, uword p,
                                const int* labels, uword n_labels,
                                std::vector<uword>& count, double* out,
                                int threads) {
  std::vector<uword> slot(n_labels, n_labels);
  std::vector<uword> first;
  count.assign(n_labels, 0);
  for (uword i = 0; i < n; ++i) {
    const uword l = uword(labels[i] - 1);
    if (slot[l] == n_labels) {
      slot[l] = uword(first.size());
      first.push_back(l);
    }
    ++count[l];
  }
  // Class c (in the order of first appearance) starts at offset[c] p
  // values in; every item's rank within its class, in item order.
  std::vector<size_t> offset(first.size());
  std::vector<uword> classes(first.size());
  size_t at = 0;
  for (size_t c = 0; c < first.size(); ++c) {
    offset[c] = at * p;
    classes[c] = count[first[c]];
    at += count[first[c]];
  }
  std::vector<uword> rank(n), seen(n_labels, 0);
  for (uword i = 0; i < n; ++i) rank[i] = seen[size_t(labels[i] - 1)]++;
  const int t = threads_for(16.0 * n * p, std::min<int>(threads, int(p)));
  for_blocks(0, p, t, [&](size_t f, int) {
    const double* zf = z + size_t(f) * n;
    for (uword i = 0; i < n; ++i) {
      const uword c = slot[size_t(labels[i] - 1)];
      out[offset[c] + size_t(f) * classes[c] + rank[i]] = zf[i];
    }
  });
  count = classes;
  return first;
}

// ------------------------------------------------------------ subsample --

namespace {

// Entries by key in open addressing, for a few keys out of many: the
// entries of a permutation of 0..n-1 that a partial shuffle has moved
// (every other one holds its own position), or the values drawn so far.
class SparseEntries {
 public:
  explicit SparseEntries(uword count) {
    size_t size = 16;
    while (size < 2 * size_t(count)) size *= 2;
    mask_ = size - 1;
    slots_.assign(size, Slot{-1, 0});
  }
  // The value at key (key itself where none was set).
  int get(int key) const {
    const Slot& s = slots_[find(key)];
    return s.key == key ? s.value : key;
  }
  void set(int key, int value) {
    Slot& s = slots_[find(key)];
    s.key = key;
    s.value = value;
  }
  // Brings key's first slot into the cache.
  void prefetch(int key) const { __builtin_prefetch(&slots_[home(key)]); }
  // false where key is in already.
  bool insert(int key) {
    Slot& s = slots_[find(key)];
    if (s.key == key) return false;
    s.key = key;
    return true;
  }

 private:
  // A key and its value side by side: one cache line a probe.
  struct Slot {
    int key, value;
  };
  size_t home(int key) const {
    return size_t((uint64_t(uint32_t(key)) * 0x9E3779B97F4A7C15ull) >> 32) &
           mask_;
  }
  size_t find(int key) const {
    size_t s = home(key);
    while (slots_[s].key >= 0 && slots_[s].key != key) s = (s + 1) & mask_;
    return s;
  }
  size_t mask_;
  std::vector<Slot> slots_;
};

}  // namespace

// R's sample.int(n, m) without replacement takes m draws of draw() as a
// partial shuffle of 1..n, or above 1e7 items (for m at most n / 2) as m
// distinct draws of 1..n by rejection. The same draws here, with a table
// of the moved or drawn entries instead of an array of all n items, so
// that out is sort(sample.int(n, m)) with the same random numbers used.
void sorted_sample(uword n, uword m, double (*draw)(double), int* out) {
  SparseEntries table(m);
  if (n > 10000000 && 2 * m <= n) {
    for (uword i = 0; i < m;) {
      const int v = int(draw(double(n)));
      if (table.insert(v)) out[i++] = v + 1;
    }
  } else {
    // A bit per item says whether the shuffle has moved it: most entries
    // read never were, and the bits (n / 8 bytes) stay in cache where the
    // table's probes would not.
    std::vector<uint64_t> moved(size_t(n) / 64 + 1, 0);
    auto at = [&](int k) {
      return (moved[size_t(k) / 64] >> (size_t(k) % 64)) & 1 ? table.get(k)
                                                               : k;
    };
    // The draws do not depend on the shuffle: all of them first, so that
    // the table's entries can be fetched ahead of their turn.
    for (uword i = 0; i < m; ++i) out[i] = int(draw(double(n - i)));
    constexpr uword ahead = 16;
    int left = int(n);
    for (uword i = 0; i < m; ++i) {
      if (i + ahead < m) {
        table.prefetch(out[i + ahead]);
        __builtin_prefetch(&moved[size_t(out[i + ahead]) / 64]);
      }
      const int j = out[i];
      out[i] = at(j) + 1;
      --left;
      table.set(j, at(left));
      moved[size_t(j) / 64] |= uint64_t(1) << (size_t(j) % 64);
    }
  }
  // Distinct items: ordered through a bitmap where it is small beside them.
  if (n / 64 > 16 * m) {
    std::sort(out, out + m);
    return;
  }
  std::vector<uint64_t> drawn(size_t(n) / 64 + 1, 0);
  for (uword i = 0; i < m; ++i)
    drawn[size_t(out[i]) / 64] |= uint64_t(1) << (size_t(out[i]) % 64);
  uword k = 0;
  for (size_t w = 0; w < drawn.size(); ++w)
    for (uint64_t bits = drawn[w]; bits != 0; bits &= bits - 1)
      out[k++] = int(w * 64 + size_t(__builtin_ctzll(bits)));
}

bool recode(const int* codes, uword n, const int* map, uword k, int* out,
            int threads) {
  const uword n_blocks = (n + item_block - 1) / item_block;
  std::vector<unsigned char> bad(n_blocks, 0);
  const int t = threads_for(8.0 * n, threads);
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    bool ok = true;
    for (uword i = i0; i < i1; ++i) {
      // NA is the smallest int: it fails the first test.
      const int c = codes[i];
      const bool in = c >= 1 && uword(c) <= k;
      ok &= in;
      out[i] = in ? map[c - 1] : NA_INTEGER;
    }
    bad[blk] = !ok;
  });
  for (unsigned char b : bad)
    if (b) return false;
  return true;
}

// The loop's tissue labels from the factor codes: as.numeric(codes) - 1 and
// as.integer(codes) (NA kept), in one pass spread over the threads so that
// the two new vectors' pages are first touched by many of them.
void tissue_labels(const int* codes, uword n, double* label, int* index,
                   int threads) {
  const uword n_blocks = (n + item_block - 1) / item_block;
  const int t = threads_for(8.0 * n, threads);
  for_blocks(0, n_blocks, t, [&](size_t blk, int) {
    const uword i0 = blk * item_block, i1 = std::min(n, i0 + item_block);
    for (uword i = i0; i < i1; ++i) {
      const int c = codes[i];
      label[i] = c == NA_INTEGER ? NA_REAL : double(c) - 1.0;
      index[i] = c;
    }
  });
}

}  // namespace zephor
