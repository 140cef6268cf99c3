// Shared declarations of the ZEPHOR native library.
//
// The three routine bodies take and return R objects; everything below them
// works on Armadillo types only. The entry layer (entry.cpp) converts the
// arguments and allocates the results; the shared checks (checks.cpp) fail
// calls whose sizes, counts or memory cannot work; the numerical routines
// (fit.cpp, newtissue.cpp, predictlogsum.cpp) validate their inputs in the
// order in which an element-by-element checked implementation would fail and
// then run unchecked loops, on several threads where allowed (threads.h).
#ifndef ZEPHOR_H
#define ZEPHOR_H

#include <RcppArmadillo.h>

#include "threads.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

// Element-wise loops over classes: every element is computed on its own, so
// vectorising them changes no result. Sums across classes are never marked.
#ifdef _OPENMP
#define ZEPHOR_SIMD _Pragma("omp simd")
#else
#define ZEPHOR_SIMD
#endif

// ---------------------------------------------------------------- bodies --
extern "C" {
SEXP ebmme_cpp_binned(SEXP item_data, SEXP tissue_label, SEXP group_label,
                      SEXP kernel_precision, SEXP p, SEXP alpha, SEXP n_outer,
                      SEXP n_inner, SEXP n_classes, SEXP bin_index,
                      SEXP bin_coords, SEXP n_bins);
SEXP newtissue(SEXP tissue_label, SEXP group_label, SEXP n_classes,
               SEXP bin_index, SEXP smoothed_density, SEXP alpha, SEXP n_iter);
SEXP predictlogsum(SEXP tissue_label, SEXP group_label, SEXP n_classes,
                   SEXP bin_index, SEXP smoothed_density, SEXP a);
SEXP passcube(SEXP x);
SEXP bin_items(SEXP x, SEXP breaks, SEXP groups);
SEXP column_ranges(SEXP x);
SEXP fit_model(SEXP tissue_label, SEXP group_label, SEXP kernel_precision,
               SEXP p, SEXP alpha, SEXP n_inner, SEXP n_classes,
               SEXP bin_index, SEXP bin_coords, SEXP n_bins, SEXP group_bins,
               SEXP bin_volume, SEXP max_outer, SEXP tol, SEXP verbose,
               SEXP accelerate, SEXP start);
}

// ------------------------------------------------------ special functions --
double digamma(double x);
double trigamma(double x);
extern "C" double lgamma(double x) noexcept;
arma::colvec digamma_vec(arma::colvec x);
arma::colvec gamma_vec(arma::colvec x);
arma::colvec trigamma_vec(arma::colvec x);
arma::colvec lgamma_vec(arma::colvec x);

// -------------------------------------------------------------- helpers --
namespace zephor {

using arma::uword;

// Index that no array of this library can have: R's dimensions are at most
// 2^31 - 1, so this is always out of range.
constexpr uword bad_index = static_cast<uword>(-1);

// Bin and tissue numbers arrive as doubles and are truncated toward zero.
// Values whose truncation is negative, at least 2^32, infinite or NaN become
// bad_index, so they fail the bounds checks instead of wrapping around.
inline uword to_index(double x) {
  const double t = std::trunc(x);
  return (t >= 0.0 && t < 4294967296.0) ? static_cast<uword>(t) : bad_index;
}

// The library's own failure paths: they print "\nerror: ..." on R's error
// console (Armadillo built with ARMA_PRINT_EXCEPTIONS) and throw the
// library's exception type.
[[noreturn]] void fail_bounds(const char* message);
[[noreturn]] void fail_logic(const char* message);

// A negative count (R's NA included) must never become a huge unsigned size.
void require_count(const char* name, int value);

// Armadillo's own element-count checks, for arrays whose memory comes from R.
void check_mat_size(double n_rows, double n_cols);
void check_cube_size(double n_rows, double n_cols, double n_slices);

// A call whose arrays cannot fit into the memory left to the process,
// refused before anything is allocated. It reaches R as a failed allocation
// (class std::bad_alloc) whose message says what is missing.
class MemoryShortage : public std::bad_alloc {
 public:
  explicit MemoryShortage(std::string message) : message_(std::move(message)) {}
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string message_;
};

// Throws MemoryShortage when `bytes` exceed the memory that the system, the
// process's address-space and data-size limits and its control group's
// memory limit leave;
// `reduce` names what the caller can make smaller.
void require_memory(double bytes, const char* reduce);

// Sorted distinct values of x, and their number (NaN refused when x has two
// entries or more).
std::vector<double> sorted_distinct(const double* x, uword n);
uword count_distinct(const double* x, uword n);

// Items coded by their key (codes[i] = 1 + the number of distinct keys
// before the first item with items i's key), and the first item of every
// key (firsts); returns the number of distinct keys. The same codes for any
// thread count.
uword first_appearance_codes(const void* const* keys, uword n, int* codes,
                             std::vector<uword>& firsts, int threads);

// Lets the user interrupt a long computation: R's interrupt check, whose
// jumps (a user interrupt, an error such as an expired time limit) leave
// it as Rcpp::LongjumpException, resumed by the routine's frame.
void poll_interrupt();

// Calls poll_interrupt once enough work has been done since the last poll,
// so that long loops stay responsive without paying for a poll per element.
class WorkPoller {
 public:
  // Work between two polls, per thread.
  static constexpr double budget = 4.0e6;
  void add(double work) {
    done_ += work;
    if (done_ >= budget) {
      done_ = 0.0;
      poll_interrupt();
    }
  }

 private:
  double done_ = 0.0;
};

// The poller of the routine running on R's thread.
WorkPoller& call_poller();

// chunk(b0, b1) over the blocks [0, n_blocks), in pieces of about a poll's
// worth of work (block_work per block) per thread, with a look for an
// interrupt between pieces on the calling thread.
template <typename Chunk>
void polled_chunks(uword n_blocks, double block_work, int threads,
                   Chunk&& chunk) {
  WorkPoller& poller = call_poller();
  const double budget = WorkPoller::budget;
  const uword t = threads > 1 ? static_cast<uword>(threads) : 1;
  const double fit = budget * double(t) / (block_work > 1.0 ? block_work : 1.0);
  const uword step = std::max<uword>(static_cast<uword>(std::min(fit, 1e9)), 4 * t);
  for (uword b0 = 0; b0 < n_blocks; b0 += step) {
    const uword b1 = std::min(n_blocks, b0 + step);
    chunk(b0, b1);
    poller.add(block_work * double(b1 - b0));
  }
}

// body(block, worker) over the blocks [0, n_blocks) in one parallel loop,
// the calling thread looking for an interrupt after its blocks (block_work
// each, counted for every thread). Anything the poll raises stops the loop
// and is raised again once every worker has left it.
template <typename Body>
void polled_blocks(uword n_blocks, double block_work, int threads,
                   Body&& body) {
  WorkPoller& poller = call_poller();
  const double step = block_work * (threads > 1 ? threads : 1);
  std::exception_ptr raised;
  for_blocks(0, n_blocks, threads, body, [&]() -> bool {
    try {
      poller.add(step);
    } catch (...) {
      raised = std::current_exception();
      return true;
    }
    return false;
  });
  if (raised) std::rethrow_exception(raised);
}

// Items of one block of the parallel item loops and of the tissue counts.
constexpr uword item_block = 2048;

// ------------------------------------------------------- tissue counts --
// Sums of memberships per tissue as fixed-block reductions (threads.h):
// every block of item_block items sums its own items per tissue, from +0
// in item order, and the partial sums are added to the counts in block
// order. The items of a block are grouped by the tissue they count in, so
// that a tissue's running sums stay in registers across its items.
class TissueCounter {
 public:
  // counted_in(i) = the tissue item i counts in (below n_tissues), or
  // bad_index for none. Everything the sums need is allocated here, before
  // any parallel loop. With itemwise (allowed while n_tissues x n_classes
  // is at most itemwise_sums), only start_block and finish_block are used,
  // and the items are not grouped.
  static constexpr uword itemwise_sums = 2048;
  void prepare(const std::vector<uword>& counted_in, uword n_classes,
               uword n_tissues, bool itemwise, int threads);
  // Partial sums of block b over rows 0 to n_classes - 1 of the columns
  // (stride `stride`) of p, NaN as 0; any thread, any order.
  void sum_block(uword b, const double* p, uword stride);
  // The same partial sums, added item by item while the items are made:
  // sums(k, c) for the tissues k of block b, n_classes apart, start at +0
  // (start_block) and are then kept (finish_block). Only while
  // tissues() x n_classes stays small enough to be kept per worker.
  uword tissues() const { return n_tissues_; }
  bool itemwise() const { return itemwise_; }
  void start_block(uword b, double* sums) const;
  void finish_block(uword b, const double* sums);
  // Adds the partial sums of every block, in block order, to counts.
  void add_to(arma::mat& counts) const;
  uword blocks() const { return block_run_.empty() ? 0 : block_run_.size() - 1; }

 private:
  uword n_classes_ = 0;
  uword n_tissues_ = 0;
  bool itemwise_ = false;
  std::vector<uword> order_;       // counted items, block by block, by tissue
  std::vector<uword> block_end_;   // end in order_ of every block's items
  std::vector<uword> block_run_;   // first run of every block, and the end
  std::vector<uword> run_start_;   // first entry of order_ of every run
  std::vector<uword> run_tissue_;  // tissue of every run
  std::vector<double> partial_;    // n_classes sums of every run
};

// ------------------------------------------------------------------ fit --
struct FitInput {
  uword n_items;
  uword n_tissues;
  uword n_classes;
  int n_outer;
  int n_inner;
  int n_bins;
  const arma::colvec& tissue_label;
  const arma::mat& bin_index;
  const arma::mat& bin_coords;
  const arma::mat& kernel_precision;
  const arma::colvec& alpha;
  const arma::colvec& group_values;  // sorted distinct group labels
  const arma::colvec& group_label;
  // Bins given as ints instead (bin_index then unused): bin_rows x bin_cols,
  // column-major; with a row per item they are read where they are.
  const int* bin_int = nullptr;
  uword bin_rows = 0, bin_cols = 0;
  // n_items x n_classes doubles the loop may use for its likelihoods.
  double* lik_buffer = nullptr;
  // A start from class densities instead of memberships: the first density
  // stage smooths these binned class weights (bins x groups x classes, R's
  // layout) and class weights (n_classes) instead of summing p, and the
  // first membership update takes these tissue counts (n_classes x
  // n_tissues) instead of counting p, whose values are then never read.
  const double* start_binned = nullptr;
  const double* start_weight = nullptr;
  const double* start_counts = nullptr;
};

struct FitOutput {
  arma::mat& p;            // memberships, updated in place
  arma::mat& f;            // n_items x n_classes likelihoods
  arma::mat& a;            // n_classes x n_tissues
  arma::cube& all_as;      // n_classes x n_tissues x n_outer
  arma::cube& fs_binned;   // n_bins x n_groups x n_classes, set by the fit
};

void fit_binned(const FitInput& in, FitOutput& out);

// ---------------------------------------------------------- fit stages --
// The three stages of an outer iteration, on plain arrays: binning the
// memberships of a set of items, smoothing the summed bins into densities,
// and the likelihoods and membership updates of a set of items. The fit
// loops compose exactly these; each also runs on its own, so that a set of
// items can be one shard of whole tissues, its sums added to the other
// shards' before smoothing.

// Binned class weights of a set of items (sum of p(c, i) over its items in
// bin b of group g) and its class weights (sum of p(c, i) over its columns),
// NaN counting as 0. Every sum is one chain in item order. Each group keeps
// its classes in lanes (lane l: classes lane[l] to lane[l + 1] - 1 of every
// bin, bin after bin), so that workers of different lanes write apart; the
// layout changes with the thread count, the values do not.
struct BinnedSums {
  uword n_groups = 0, n_bins = 0, n_classes = 0;
  std::vector<uword> lane;
  std::vector<double> binned;        // n_groups x n_bins x n_classes, in lanes
  std::vector<double> class_weight;  // n_classes
  void prepare(uword groups, uword bins, uword classes, int threads);
  // From and to R's layout, bins x groups x classes.
  void to_array(double* out) const;
  void from_array(const double* in);
};

// bins: n_items x n_groups, group-major, every one below sums.n_bins;
// p: n_classes x (at least n_items); its columns beyond the items count in
// the class weights only.
void accumulate(const uword* bins, uword n_items, const arma::mat& p,
                BinnedSums& sums, int threads, WorkPoller& poller);

// Bin numbers (n_items x n_groups, doubles truncated toward zero) into bins,
// group-major; false when any is not below n_bins.
bool convert_bins(const arma::mat& bin_index, uword n_bins, uword* bins,
                  int threads, WorkPoller& poller);

// Whether every one of n integer bin numbers is from 0 to n_bins - 1 (R's
// NA, the smallest int, is not).
bool bins_in_range(const int* bins, size_t n, uword n_bins, int threads,
                   WorkPoller& poller);

// Features of every group: those whose label equals the g-th of the sorted
// distinct labels exactly, in ascending order.
std::vector<std::vector<uword>> group_features(const arma::colvec& group_label,
                                               const arma::colvec& group_values);

// The kernel of every feature group, set up once per fit at its own size,
// and the smoothing of summed bins into class densities.
class Smoother {
 public:
  // features: of every group, as columns of kernel_precision and of
  // bin_coords (n_bins rows), all checked by the caller.
  void prepare(const std::vector<std::vector<uword>>& features,
               const arma::mat& kernel_precision, const arma::mat& bin_coords,
               uword n_bins, int threads, WorkPoller& poller);
  // density: n_groups x n_bins x n_classes, class-minor; fs (if not null):
  // the same values as bins x groups x classes.
  void smooth(const BinnedSums& sums, double* density, double* fs,
              int threads, WorkPoller& poller);
  uword groups() const { return features_.size(); }
  uword bins() const { return n_bins_; }

 private:
  void kernel_row(uword g, uword r, double* row) const;
  uword n_bins_ = 0;
  std::vector<std::vector<uword>> features_;
  std::vector<arma::mat> precision_;  // precision block of every group
  std::vector<double> sqrt_det_;
  arma::mat coords_;                  // the bin coordinates, kept for the rows
  // The bins of every group whose coordinates are all numbers: the kernel
  // weight of any pair with another bin is NaN, which adds nothing, so the
  // kernel of a group is kept at its own size, between its live bins only.
  std::vector<std::vector<uword>> live_;
  std::vector<uword> live_pos_;    // n_groups x n_bins: place in live_, or bad_index
  std::vector<size_t> kernel_at_;  // start of every group's kernel
  double live_mean_ = 0;           // live bins per bin of the groups
  Scratch<double> kernel_;         // live x live weights of every group, or empty
  std::vector<double> rows_;       // a row of weights per worker, if not cached
  std::vector<double> acc_;        // n_classes per worker, apart
};

class ItemTerms;
struct ObjectiveInput;

// Likelihoods and membership updates of a set of items whose tissues all
// lie inside it (the tissue counts run over its own items only).
class ItemUpdates {
 public:
  // Likelihood of every item under every class (n_items x n_classes,
  // class-minor): the product over the groups of the densities at its bins.
  void likelihoods(const uword* bins, uword n_items, uword n_groups,
                   uword n_bins, uword n_classes, const double* density,
                   int threads, WorkPoller& poller);
  // Before the first update: tissue_label (truncated: the column of a; an
  // item counts in its tissue when its label is that whole number) of every
  // item, n_tissues columns of a, alpha per class. Fails as the first
  // out-of-bounds read of the update would.
  void prepare(const arma::colvec& tissue_label, uword n_items,
               uword n_tissues, uword n_classes, const arma::colvec& alpha,
               const arma::mat& p, int threads, WorkPoller& poller);
  // One membership update of p in place; a (n_classes x n_tissues) and, if
  // not null, a_copy (the same layout) receive alpha plus the counts of the
  // memberships that entered it. With terms, the update also finds out,
  // while every item is in cache, whether a membership became NaN and
  // every item's term of the objective (p must be n_classes x n_items).
  void update(arma::mat& p, arma::mat& a, double* a_copy, int threads,
              WorkPoller& poller, ItemTerms* terms = nullptr);
  // The counts of the memberships entering the next update, given instead
  // of counted (n_classes x n_tissues); after prepare.
  void set_counts(const double* counts) {
    // Where the update takes the counts made by the update before.
    next_count_ = arma::mat(counts, n_classes_, n_tissues_);
    counts_ready_ = true;
  }
  // p was changed from outside: count it again.
  void memberships_changed() {
    counts_ready_ = false;
    if (ready_) tissue_count_.zeros();
  }
  bool ready() const { return ready_; }
  const double* lik() const { return lik_data_; }
  // n doubles of the caller's that the likelihoods use when they fit
  // (n_items x n_classes), instead of memory of their own: the caller can
  // reuse memory the fit has already touched.
  void use_buffer(double* buffer, size_t n) {
    buffer_ = buffer;
    buffer_n_ = n;
  }
  const uword* tissue() const { return tissue_.data(); }
  void write_likelihoods(arma::mat& f, int threads, WorkPoller& poller) const;

 private:
  double* worker_sums(int worker) {
    return tissue_sums_.data() +
           size_t(worker) * (size_t(n_tissues_) * n_classes_ + 8);
  }
  // Adds item i's memberships (col) to its tissue's sums, NaN as 0.
  void count_item(uword i, const double* col, double* sums) const {
    const uword k = counted_in_[i], C = n_classes_;
    if (k == bad_index) return;
    double* tc = sums + size_t(k) * C;
    ZEPHOR_SIMD
    for (uword c = 0; c < C; ++c) tc[c] += (col[c] == col[c] ? col[c] : 0.0);
  }
  uword n_items_ = 0, n_classes_ = 0, n_tissues_ = 0;
  const double* alpha_ = nullptr;
  Scratch<double> lik_;                // likelihoods, n_classes x n_items
  double* lik_data_ = nullptr;         // lik_, or the caller's buffer
  double* buffer_ = nullptr;
  size_t buffer_n_ = 0;
  std::vector<uword> block_bins_;      // a block's bins, item-major, per worker
  bool ready_ = false;
  bool counts_ready_ = false;
  std::vector<uword> tissue_;          // truncated label: column of a
  std::vector<uword> counted_in_;      // tissue whose label equals exactly
  TissueCounter counter_;
  std::vector<double> tissue_sums_;    // a block's sums per tissue, per worker
  int update_threads_ = 1;             // threads of the membership updates
  arma::mat tissue_count_;
  arma::mat next_count_;
  std::vector<double> weight_;         // exp(digamma(a)), tissue-major
};

// n_inner membership updates of p in place; the last one also scores every
// item (ll: n_items) into terms, as the fit loop's last update does.
void scored_updates(ItemUpdates& items, arma::mat& p, arma::mat& a,
                    const ObjectiveInput& oi, ItemTerms& terms, double* ll,
                    int n_inner, int threads, WorkPoller& poller);

// The third stage for a set of items that holds its tissues whole: their
// likelihoods, n_inner membership updates of p, and the set's part of the
// objective and of the convergence criterion.
struct SetInput {
  uword n_items, n_groups, n_bins, n_classes, n_tissues;
  int n_inner;                            // at least 1
  const uword* bins;                      // n_items x n_groups, group-major
  const double* density;                  // groups x bins x classes, class-minor
  const arma::colvec& tissue_label;       // 0-based tissue of every item
  const arma::colvec& alpha;
  const std::vector<uword>& group_bins;
  const std::vector<double>& bin_volume;
  const arma::mat* a_previous;            // or null
};
struct SetUpdate {
  bool lost = false;  // a membership became NaN; nothing else is set
  double objective = NA_REAL;
  double prop_change = NA_REAL;  // NA without a_previous
};
// p: n_classes x n_items, updated in place; a receives n_classes x n_tissues.
SetUpdate update_set(const SetInput& in, arma::mat& p, arma::mat& a,
                     int threads, WorkPoller& poller);

// Whether any element of p is NaN.
bool any_nan(const arma::mat& p, int threads, WorkPoller& poller);

// ------------------------------------------------------------- binning --
// Bin of every item (rows of x) in every group (columns of out, n x groups):
// breaks of every feature sorted, at least two each; groups hold 0-based
// feature numbers.
void bin_items(const arma::mat& x, const std::vector<std::vector<double>>& breaks,
               const std::vector<std::vector<uword>>& groups, double* out,
               int threads);

// Smallest and largest value of every column (2 x columns, column-major;
// NA for a column that has values that are not finite, or no rows).
// beside, if given, runs once on the calling thread while the other
// threads take the columns' blocks (it must not throw).
void column_ranges(const arma::mat& x, double* out, int threads,
                   const std::function<void()>& beside = {});

// The ranges of column_ranges() gathered block by block (blocks of
// item_block items) by the pass that writes the values.
struct BlockRanges {
  BlockRanges(uword n, uword cols)
      : p(cols), n_blocks((n + item_block - 1) / item_block),
        lo(size_t(n_blocks) * p), hi(size_t(n_blocks) * p),
        bad(size_t(n_blocks) * p) {}
  // Block blk's values col[i0..i1) of column f (i0 < i1).
  void take(size_t blk, uword f, const double* col, uword i0, uword i1);
  // The columns' ranges (2 x cols) of n items into out.
  void combine(uword n, double* out) const;
  uword p, n_blocks;
  std::vector<double> lo, hi;
  std::vector<unsigned char> bad;
};

// ---------------------------------------------------------- model loop --
// Outer iterations until the convergence criterion drops below tol, with
// the objective and the progress lines of the modelling layer.
struct LoopSettings {
  int max_outer;
  double tol;
  bool verbose;
  const std::vector<uword>& group_bins;  // bins of every group
  const std::vector<double>& bin_volume;  // volume of one bin of every group
  bool accelerate;  // squared extrapolation of the memberships
  bool write_f;     // the likelihoods of the last iteration into out.f
};

struct LoopTrace {
  std::vector<double> objective, prop_change, criterion, seconds;
  std::vector<int> step;  // 0 plain, 1 extrapolated, 2 extrapolated and undone
  int iterations = 0;
  bool converged = false;
  bool lost = false;  // memberships became NaN in the last iteration
};

// The outputs' a and all_as need one slice; f is written at the end.
void fit_model(const FitInput& in, FitOutput& out, const LoopSettings& s,
               LoopTrace& trace);

// What the objective reads after an outer iteration: the class densities of
// its density stage (groups x bins x classes, class-minor), the likelihoods
// (items x classes, class-minor), every item's bins (group-major) and tissue
// (column of a), and a after its last update.
struct ObjectiveInput {
  uword n_items, n_classes, n_groups, n_bins;
  const double* density;
  const double* lik;
  const uword* bins;
  const uword* tissue;
  const arma::mat& a;
  const std::vector<uword>& group_bins;
  const std::vector<double>& bin_volume;
};

// Grid-normalised log-likelihood of the items under the tissues' posterior
// mean proportions; ll receives every item's term (n_items).
double model_objective(const ObjectiveInput& in, double* ll, int threads,
                       WorkPoller& poller);

// The objective in pieces, for an update that computes the items' terms on
// its way: log Z per class, and per tissue (tissue-major) the weight of
// every class's likelihood and the log of its proportion.
struct ObjectiveWeights {
  std::vector<double> log_z, weight, log_prop;
};
ObjectiveWeights objective_weights(const ObjectiveInput& in);
// Item i's term in the log domain (x: n_classes of scratch).
double log_domain_term(const ObjectiveInput& in, const ObjectiveWeights& w,
                       uword i, double* x);
// Terms that are not finite redone in the log domain, in the blocks of
// `block` items flagged in redo.
void redo_terms(const ObjectiveInput& in, const ObjectiveWeights& w,
                const unsigned char* redo, uword block, double* ll,
                int threads);
// The items' terms added up as R's sum() adds them.
double sum_terms(const double* ll, uword n);

// What the last update of an outer iteration computes on the side, while
// every item's likelihoods and memberships are in cache: whether any
// membership became NaN, and the objective. Its terms are added in item
// order, as R's sum() adds them, by whichever worker finds the next blocks
// of items done (never waiting for one), so that the sum keeps up with the
// update instead of following it on one thread.
class ItemTerms {
 public:
  // Called once the update has set a: sets input and returns the weights.
  std::function<const ObjectiveWeights*()> weights;
  const ObjectiveInput* input = nullptr;
  double* ll = nullptr;  // every item's term (n_items)

  // Before the update's parallel loop.
  void start(uword n_items, uword n_classes, int threads);
  double* scratch(int worker) { return scratch_.data() + size_t(worker) * stride_; }
  // Block b (item_block items) has its terms in ll; any thread.
  void block_done(uword b, bool lost);
  // After the loop, on the calling thread.
  bool lost() const;
  double objective();

 private:
  void advance();
  uword n_items_ = 0, n_blocks_ = 0, stride_ = 0;
  std::unique_ptr<std::atomic<unsigned char>[]> done_;
  std::vector<unsigned char> lost_;
  std::vector<double> scratch_;
  std::atomic<bool> busy_{false};
  std::atomic<uword> next_{0};  // first block not yet added
  long double sum_ = 0.0L;      // terms of the blocks before next_
};

// Posterior means of the proportions, tissues x classes (row-major).
std::vector<double> posterior_means(const arma::mat& a);

// sd() of every column of x (n x cols, n >= 2), with its bits (na for a
// column with NA or NaN).
void column_sds(const double* x, uword n, uword cols, double na, double* out,
                int threads);

// cov(x), or cor(x) with cor, of a finite x (n x cols, n >= 2) with their
// bits, into out (cols x cols; na where cor() gives NA).
void column_covariances(const double* x, uword n, uword cols, bool cor,
                        double na, double* out, int threads);

// The same of each of mats matrices (xs[m]: ns[m] x cols, into outs[m]),
// all their columns and pairs spread over the threads together.
void column_covariances(const double* const* xs, const uword* ns, uword mats,
                        uword cols, bool cor, double na, double* const* outs,
                        int threads);

// Every item's residual from the mean of its class: z (n x p) minus
// (rowsum(z, labels) / the classes' counts)[labels, ], with those bits;
// labels in 1..n_labels.
void class_residuals(const double* z, uword n, uword p, const int* labels,
                     uword n_labels, double* out, int threads);

// The items of every class as z[which(labels == k), ], one block after
// another in out (n x p values), the classes in the order of their first
// item; returns their labels (0-based) and leaves their counts in count.
std::vector<uword> class_blocks(const double* z, uword n, uword p,
                                const int* labels, uword n_labels,
                                std::vector<uword>& count, double* out,
                                int threads);

// out[i] = map[codes[i] - 1] in parallel; false where a code lies outside
// 1..k.
bool recode(const int* codes, uword n, const int* map, uword k, int* out,
            int threads);

// The labels of the loop from tissue codes (1-based, NA kept):
// label[i] = codes[i] - 1 as a double and index[i] = codes[i].
void tissue_labels(const int* codes, uword n, double* label, int* index,
                   int threads);

// sort(sample.int(n, m)) for m <= n, drawn with draw(k) (a uniform
// whole number below k, R's R_unif_index) as R draws it.
void sorted_sample(uword n, uword m, double (*draw)(double), int* out);

// The progress line of outer iteration it (1-based) from the trace so far.
std::string progress_line(int it, const LoopTrace& trace, int max_outer,
                          double tol);

// ------------------------------------------------ new tissues, prediction --
// Item densities fs (n_items x n_groups x n_classes) looked up from the
// smoothed densities, checked in item, class, group order; and the per-item,
// per-class log-likelihoods f (n_items x n_classes).
void lookup_densities(const arma::mat& bin_index,
                      const arma::cube& smoothed_density, uword n_groups,
                      uword n_classes, arma::cube& fs, arma::mat& f);

// Memberships from scores: column i of p is the normalised exponential over
// the classes of x(c) = log_weight(c, t_i) + f(i, c), shifted by its
// maximum first. log_weight has a column per tissue; tissue holds t_i. When
// counter is given, the new memberships of every item that counts in a
// tissue (counted_in, which counter was prepared with) are added to that
// tissue's column of counts (NaN counts nothing).
void softmax_memberships(const arma::mat& log_weight,
                         const std::vector<uword>& tissue, const arma::mat& f,
                         arma::mat& p, const std::vector<uword>* counted_in,
                         TissueCounter* counter, arma::mat* counts);


struct NewTissueInput {
  uword n_tissues;
  uword n_classes;
  int n_iter;
  const arma::colvec& tissue_label;
  const arma::colvec& alpha;
};

void newtissue_iterate(const NewTissueInput& in, const arma::mat& f,
                       arma::mat& p, arma::mat& a, arma::mat& tissue_count);

void predict_memberships(const arma::colvec& tissue_label, const arma::mat& a,
                         uword n_classes, const arma::mat& f, arma::mat& p);

}  // namespace zephor

#endif
