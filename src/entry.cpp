// R entry layer: registration, the frame around every registered routine,
// interrupt polling, argument conversion and result construction.
//
// The conversions behave like Rcpp's and RcppArmadillo's (same checks, same
// order, same messages), but large read-only arguments are read in place
// rather than copied, and large results are built directly in R's memory.
#include "zephor.h"
#include "shard.h"
#include "start.h"
#include "kmeans.h"
#include "threads.h"

#include <R_ext/Altrep.h>
#include <R_ext/Random.h>
#include <R_ext/Rdynload.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <string>

using arma::uword;

namespace zephor {

// ----------------------------------------------------------- interrupts --

namespace {

SEXP check_body(void*) {
  R_CheckUserInterrupt();
  return R_NilValue;
}

}  // namespace

WorkPoller& call_poller() {
  static WorkPoller poller;
  return poller;
}

// R's interrupt check also runs event handlers and checks time limits. It
// runs as R code would: the caller's handlers see what it raises (a user
// interrupt as R's interrupt, an expired setTimeLimit() as R's time-limit
// error). A jump out of it becomes a C++ exception that unwinds the body;
// the frame then resumes the jump.
void poll_interrupt() { Rcpp::unwindProtect(check_body, nullptr); }

}  // namespace zephor

// ---------------------------------------------------------- conversions --
namespace {

using namespace zephor;

// Storage types that the conversions coerce. Checked here, before Rcpp's
// casts run, so that a refused type always ends as Rcpp::not_compatible.
void require_storage(SEXP x, int target) {
  switch (TYPEOF(x)) {
    case REALSXP:
    case INTSXP:
    case LGLSXP:
    case CPLXSXP:
    case RAWSXP:
      return;
    default:
      throw Rcpp::not_compatible(
          "Not compatible with requested type: [type=%s; target=%s].",
          Rf_type2char(TYPEOF(x)), Rf_type2char(target));
  }
}

// Double storage of an accepted argument: the argument itself, or a coerced
// copy that the returned object keeps alive.
Rcpp::NumericVector as_double(SEXP x) {
  require_storage(x, REALSXP);
  return Rcpp::NumericVector(x);
}

// The double storage of an accepted argument, read in place: the argument
// itself, or a coerced copy kept alive for the call. Its elements are read
// through R's read-only pointer: asking for a writable one would make R
// copy the data of a matrix whose attributes were set while it was shared
// (a wrapper of the shared data), so that a large x would be copied once
// more by the first routine that reads it.
struct DoubleData {
  explicit DoubleData(SEXP x)
      : keep(coerced(x)),
        ptr(const_cast<double*>(REAL_RO(keep))),
        n(Rf_xlength(keep)) {}
  Rcpp::RObject keep;  // kept alive; unlike a vector, caches no pointer
  double* ptr;         // not written through
  R_xlen_t n;
  double* begin() const { return ptr; }
  double* end() const { return ptr + n; }
  R_xlen_t size() const { return n; }

 private:
  static SEXP coerced(SEXP x) {
    require_storage(x, REALSXP);
    return Rcpp::r_cast<REALSXP>(x);
  }
};

// Integer scalar: length first, then storage, then R's own coercion
// (doubles truncate toward zero, NaN and out-of-range values become NA).
int as_count(SEXP x) {
  const R_xlen_t n = Rf_xlength(x);
  if (n != 1)
    throw Rcpp::not_compatible("Expecting a single value: [extent=%i].", n);
  require_storage(x, INTSXP);
  return Rcpp::as<int>(x);
}

// The "dim" attribute of a matrix argument; refuses anything else the way
// the matrix conversion does.
void matrix_dims(SEXP x, uword& n_rows, uword& n_cols) {
  Rcpp::Shield<SEXP> dims(Rf_getAttrib(x, R_DimSymbol));
  if (Rf_isNull(dims) || Rf_length(dims) != 2) throw Rcpp::not_a_matrix();
  n_rows = static_cast<uword>(INTEGER(dims)[0]);
  n_cols = static_cast<uword>(INTEGER(dims)[1]);
  check_mat_size(n_rows, n_cols);
}

// A matrix argument of which only the number of rows is used.
uword matrix_rows(SEXP x) {
  uword n_rows, n_cols;
  matrix_dims(x, n_rows, n_cols);
  require_storage(x, REALSXP);  // the conversion's type check, without a copy
  return n_rows;
}

// A read-only matrix argument. Double storage is read in place; other
// accepted storage is coerced once and kept alive for the whole call.
struct MatView {
  explicit MatView(SEXP x)
      : n_rows(0), n_cols(0), data(dims_then(x)),
        m(data.begin(), n_rows, n_cols, false, true) {}
  uword n_rows, n_cols;
  DoubleData data;
  const arma::mat m;

 private:
  SEXP dims_then(SEXP x) {
    matrix_dims(x, n_rows, n_cols);
    return x;
  }
};

// A read-only column-vector argument: any accepted vector, in storage order.
struct VecView {
  explicit VecView(SEXP x)
      : data(x), v(data.begin(), length_of(data), false, true) {}
  DoubleData data;
  const arma::colvec v;

 private:
  static uword length_of(const DoubleData& d) {
    check_mat_size(double(d.size()), 1.0);
    return static_cast<uword>(d.size());
  }
};

// An array view of n_slices slices holds a table of n_slices pointers. An
// array without elements gets at most `slices` of them, since nothing can
// be read from it: a 1 x 0 x 2e8 argument must not cost 1.6 GB.
arma::cube cube_view(double* mem, uword n_rows, uword n_cols, uword n_slices,
                     uword slices) {
  if (uword(n_rows) * n_cols == 0) n_slices = std::min(n_slices, slices);
  return arma::cube(mem, n_rows, n_cols, n_slices, false, true);
}

// A cube argument, referring to the double storage of the argument (or of
// its coerced copy, which this object keeps alive). Without elements, its
// view keeps no more than `slices` slices (the routines only compare the
// slices with their classes); dims holds the argument's own.
struct CubeView {
  explicit CubeView(SEXP x, uword slices = bad_index)
      : data(x), c(make(data, dims, slices)) {}
  DoubleData data;
  uword dims[3];
  const arma::cube c;

 private:
  static arma::cube make(const DoubleData& d, uword* out, uword slices) {
    SEXP dim = Rf_getAttrib(d.keep, R_DimSymbol);
    require_storage(dim, INTSXP);  // no "dim" at all: type NULL
    Rcpp::IntegerVector dims(dim);
    if (dims.size() != 3) {
      Rcpp::stop(
          "Error converting object to arma::Cube<T>:\n"
          "Input array must have exactly 3 dimensions.\n");
    }
    check_cube_size(dims[0], dims[1], dims[2]);
    for (int k = 0; k < 3; ++k) out[k] = static_cast<uword>(dims[k]);
    return cube_view(d.begin(), out[0], out[1], out[2], slices);
  }
};

// R's allocation error would jump over the destructors of everything the
// body holds; run it under unwind protection so that it unwinds them first.
// The vector does not leave through the unwind token, which would count a
// reference to it for good (a fresh result would then look shared); it is
// returned protected once, and the caller unprotects it as soon as an object
// of its own holds it.
SEXP alloc_real(R_xlen_t n) {
  SEXP out = R_NilValue;
  Rcpp::unwindProtect([&] {
    out = Rf_protect(Rf_allocVector(REALSXP, n));
    return R_NilValue;
  });
  return out;
}

// The same for an integer vector.
SEXP alloc_int(R_xlen_t n) {
  SEXP out = R_NilValue;
  Rcpp::unwindProtect([&] {
    out = Rf_protect(Rf_allocVector(INTSXP, n));
    return R_NilValue;
  });
  return out;
}

// ------------------------------------------------ vectors in native memory --
//
// The fit's largest arrays (the loop's memberships and likelihood memory,
// then the result's memberships) live outside R's heap: memory that R
// counts would make its vector heap grow past its trigger, and R then
// escalates the collection it runs to a full one, whose cost grows with
// everything the session holds. To R they are ordinary double vectors (an
// ALTREP class without serialised state: saved, duplicated, subset and
// compared as plain vectors), freed by a finalizer.

namespace {

R_altrep_class_t native_real_class;

struct NativeBlock {
  double* data;
  R_xlen_t n;
  void* raw;  // what malloc returned, data rounded up from it
};

// Bytes held by blocks whose vectors R has not yet collected, and the level
// at which a new block first runs a full collection, so that blocks of
// dropped fits (which R does not see) cannot pile up without bound.
double native_live = 0;
const double native_floor = 1024.0 * 1024.0 * 1024.0;
double native_trigger = native_floor;

NativeBlock* native_block(SEXP x) {
  return static_cast<NativeBlock*>(R_ExternalPtrAddr(R_altrep_data1(x)));
}

void native_release(NativeBlock* b) {
  if (b == nullptr || b->data == nullptr) return;
  native_live -= 8.0 * double(b->n);
  std::free(b->raw);
  b->data = nullptr;
  b->raw = nullptr;
}

void native_finalize(SEXP ptr) {
  NativeBlock* b = static_cast<NativeBlock*>(R_ExternalPtrAddr(ptr));
  if (b == nullptr) return;
  native_release(b);
  delete b;
  R_ClearExternalPtr(ptr);
}

R_xlen_t native_length(SEXP x) {
  const NativeBlock* b = native_block(x);
  return b == nullptr ? 0 : b->n;
}

void* native_dataptr(SEXP x, Rboolean) {
  NativeBlock* b = native_block(x);
  if (b == nullptr || (b->data == nullptr && b->n > 0))
    Rf_error("a native vector was used after it was freed");
  return b->data;
}

const void* native_dataptr_or_null(SEXP x) {
  const NativeBlock* b = native_block(x);
  return b == nullptr ? nullptr : b->data;
}

double native_elt(SEXP x, R_xlen_t i) {
  return static_cast<const double*>(native_dataptr(x, FALSE))[i];
}

R_xlen_t native_get_region(SEXP x, R_xlen_t i, R_xlen_t n, double* buf) {
  const double* d = static_cast<const double*>(native_dataptr(x, FALSE));
  const R_xlen_t len = native_length(x);
  const R_xlen_t m = i >= len ? 0 : std::min(n, len - i);
  std::copy(d + i, d + i + m, buf);
  return m;
}

Rboolean native_inspect(SEXP x, int, int, int,
                        void (*)(SEXP, int, int, int)) {
  Rprintf(" ZEPHOR native memory (%.0f values)\n", double(native_length(x)));
  return TRUE;
}

}  // namespace

void init_native_vectors(DllInfo* dll) {
  native_real_class = R_make_altreal_class("zephor_native", "ZEPHOR", dll);
  R_set_altrep_Length_method(native_real_class, native_length);
  R_set_altrep_Inspect_method(native_real_class, native_inspect);
  R_set_altvec_Dataptr_method(native_real_class, native_dataptr);
  R_set_altvec_Dataptr_or_null_method(native_real_class,
                                      native_dataptr_or_null);
  R_set_altreal_Elt_method(native_real_class, native_elt);
  R_set_altreal_Get_region_method(native_real_class, native_get_region);
}

bool is_native_real(SEXP x) {
  return ALTREP(x) && R_altrep_inherits(x, native_real_class);
}

// A double vector of n values in native memory, not initialised, returned
// protected once (as alloc_real). Runs a full collection first when the
// blocks not yet collected would pass the trigger.
SEXP alloc_native_real(R_xlen_t n) {
  const double bytes = 8.0 * double(n);
  if (native_live + bytes > native_trigger) {
    Rcpp::unwindProtect([] {
      R_gc();
      return R_NilValue;
    });
    native_trigger = std::max(native_floor, 2 * (native_live + bytes));
  }
  std::unique_ptr<NativeBlock> b(new NativeBlock{nullptr, n, nullptr});
  if (n > 0) {
    // Aligned to cache lines as R's own large vectors are: the loop's
    // vector loads would otherwise split lines.
    const size_t line = 64;
    b->raw = std::malloc(size_t(n) * sizeof(double) + line);
    if (b->raw == nullptr) {
      char message[128];
      std::snprintf(message, sizeof message,
                    "not enough memory: cannot allocate %.1f Mb", bytes / 1048576);
      throw MemoryShortage(message);
    }
    const uintptr_t at = reinterpret_cast<uintptr_t>(b->raw);
    b->data = reinterpret_cast<double*>((at + line - 1) / line * line);
  }
  SEXP out = R_NilValue;
  Rcpp::unwindProtect([&] {
    SEXP ptr = Rf_protect(R_MakeExternalPtr(b.get(), R_NilValue, R_NilValue));
    R_RegisterCFinalizerEx(ptr, native_finalize, TRUE);
    b.release();
    native_live += bytes;
    out = R_new_altrep(native_real_class, ptr, R_NilValue);
    Rf_unprotect(1);
    Rf_protect(out);
    return R_NilValue;
  });
  return out;
}

// Frees the memory of a native vector that nothing else can reach.
void free_native_real(SEXP x) {
  if (is_native_real(x)) native_release(native_block(x));
}

// As r_array, in native memory.
Rcpp::NumericVector native_array(uword n_rows, uword n_cols) {
  Rcpp::NumericVector out(alloc_native_real(R_xlen_t(n_rows) * R_xlen_t(n_cols)));
  Rf_unprotect(1);
  out.attr("dim") = Rcpp::Dimension(n_rows, n_cols);
  return out;
}

// A double array allocated by R, to be returned as a result, with an
// Armadillo view of its memory for the numerical routines.
Rcpp::NumericVector r_array(uword n_rows, uword n_cols, bool zero) {
  const R_xlen_t n = R_xlen_t(n_rows) * R_xlen_t(n_cols);
  Rcpp::NumericVector out(alloc_real(n));
  Rf_unprotect(1);
  if (zero) spread_fill(nullptr, out.begin(), n, thread_count());
  out.attr("dim") = Rcpp::Dimension(n_rows, n_cols);
  return out;
}

Rcpp::NumericVector r_array(uword n_rows, uword n_cols, uword n_slices,
                            bool zero) {
  const R_xlen_t n = R_xlen_t(n_rows) * R_xlen_t(n_cols) * R_xlen_t(n_slices);
  Rcpp::NumericVector out(alloc_real(n));
  Rf_unprotect(1);
  if (zero) spread_fill(nullptr, out.begin(), n, thread_count());
  out.attr("dim") = Rcpp::Dimension(n_rows, n_cols, n_slices);
  return out;
}

// The fit's private copy of its memberships, kept in the R object that is
// returned as "p".
struct OwnedMatrix {
  explicit OwnedMatrix(SEXP x)
      : n_rows(0), n_cols(0), r(copy_of(x)),
        m(r.begin(), n_rows, n_cols, false, true) {}
  uword n_rows, n_cols;
  Rcpp::NumericVector r;
  arma::mat m;

 private:
  Rcpp::NumericVector copy_of(SEXP x) {
    matrix_dims(x, n_rows, n_cols);
    const DoubleData source(x);
    Rcpp::NumericVector out = r_array(n_rows, n_cols, false);
    spread_fill(source.begin(), out.begin(), source.size(), thread_count());
    return out;
  }
};

// The model loop's memberships, used in place: R hands the array over in an
// environment whose binding "p" is its only reference, so that no R code
// can see it change; the loop's result is then that very array.
struct MovedMatrix {
  explicit MovedMatrix(SEXP x)
      : n_rows(0), n_cols(0), r(dims_then(x)),
        m(r.begin(), n_rows, n_cols, false, true) {}
  uword n_rows, n_cols;
  Rcpp::NumericVector r;
  arma::mat m;

 private:
  SEXP dims_then(SEXP x) {
    matrix_dims(x, n_rows, n_cols);
    return x;
  }
};

// The matrix of the loop's "p" argument: the argument itself, or the binding
// "p" of an environment. `box` receives that environment when its matrix
// may be used in place: double storage of R's own (not an ALTREP wrapper),
// a matrix, an unlocked binding, and no reference to it but the binding.
SEXP loop_memberships(SEXP p_, SEXP& box) {
  box = R_NilValue;
  if (TYPEOF(p_) != ENVSXP) return p_;
  SEXP sym = Rf_install("p");
  SEXP v = Rf_findVarInFrame(p_, sym);
  if (v == R_UnboundValue || TYPEOF(v) == PROMSXP)
    throw std::invalid_argument(
        "p must be a matrix, or an environment whose binding p holds one");
  SEXP dim = Rf_getAttrib(v, R_DimSymbol);
  if (TYPEOF(v) == REALSXP && !ALTREP(v) && REFCNT(v) == 1 &&
      !R_BindingIsLocked(sym, p_) && TYPEOF(dim) == INTSXP &&
      Rf_length(dim) == 2)
    box = p_;
  return v;
}

arma::mat view(Rcpp::NumericVector& r, uword n_rows, uword n_cols) {
  return arma::mat(r.begin(), n_rows, n_cols, false, true);
}

// n_classes of newtissue and predictlogsum, checked right before "p"
// (classes by items) is created.
uword class_count(SEXP x, uword n_items) {
  const int n_classes = as_count(x);
  require_count("n_classes", n_classes);
  check_mat_size(n_classes, n_items);
  return static_cast<uword>(n_classes);
}

// Their number of feature groups (only the count of distinct labels is
// used), checked before "fs" and "f" are created.
uword group_count(SEXP x, uword n_items, uword n_classes) {
  const VecView group_label(x);
  const uword n_groups =
      count_distinct(group_label.v.memptr(), group_label.v.n_elem);
  check_cube_size(n_items, n_groups, n_classes);
  check_mat_size(n_items, n_classes);
  return n_groups;
}

// The item-sized results of newtissue and predictlogsum: "p" (classes by
// items), "fs" (items by groups by classes) and "f" (items by classes), in
// R's memory, with views for the numerical routines.
struct ItemResults {
  ItemResults(uword n_items, uword n_groups, uword n_classes, bool zero_p)
      : p_r(r_array(n_classes, n_items, zero_p)),
        fs_r(r_array(n_items, n_groups, n_classes, false)),
        f_r(r_array(n_items, n_classes, false)),
        p(view(p_r, n_classes, n_items)),
        fs(cube_view(fs_r.begin(), n_items, n_groups, n_classes, 0)),
        f(view(f_r, n_items, n_classes)) {}
  Rcpp::NumericVector p_r, fs_r, f_r;
  arma::mat p;
  arma::cube fs;
  arma::mat f;
};

}  // namespace

// ------------------------------------------------------------------ fit --

extern "C" SEXP ebmme_cpp_binned(SEXP item_data_, SEXP tissue_label_,
                                 SEXP group_label_, SEXP kernel_precision_,
                                 SEXP p_, SEXP alpha_, SEXP n_outer_,
                                 SEXP n_inner_, SEXP n_classes_,
                                 SEXP bin_index_, SEXP bin_coords_,
                                 SEXP n_bins_) {
  // Conversions, in the routine's documented order.
  const uword n_items = matrix_rows(item_data_);
  const VecView tissue_label(tissue_label_);
  const MatView bin_index(bin_index_);
  const MatView bin_coords(bin_coords_);
  const uword n_tissues =
      count_distinct(tissue_label.v.memptr(), tissue_label.v.n_elem);
  const int n_outer = as_count(n_outer_);
  const int n_inner = as_count(n_inner_);
  const int n_classes = as_count(n_classes_);
  const int n_bins = as_count(n_bins_);
  const MatView kernel_precision(kernel_precision_);
  OwnedMatrix p(p_);
  const VecView alpha(alpha_);

  // Working arrays, in creation order; every size is checked before
  // anything is allocated, so a hopeless call fails without using memory.
  require_count("n_classes", n_classes);
  const uword n_cls = static_cast<uword>(n_classes);
  check_mat_size(n_cls, n_tissues);  // a, and tissue_count after all_as
  require_count("n_outer", n_outer);
  check_cube_size(n_cls, n_tissues, n_outer);  // all_as
  const VecView group_label(group_label_);
  const std::vector<double> distinct_groups =
      sorted_distinct(group_label.v.memptr(), group_label.v.n_elem);
  const arma::colvec group_values(distinct_groups);
  check_mat_size(n_items, n_cls);  // f
  check_mat_size(n_cls, n_cls);    // d2f, d2f_inv
  {
    const double C = n_cls, T = n_tissues, O = n_outer, n = n_items;
    const double G = group_values.n_elem;
    require_memory(8 * (4 * C * T + 2 * C * T * O + 2 * n * C + 4 * C * C + O) +
                       4 * n * G,
                   "items, classes, tissues or outer iterations");
  }

  arma::mat a(n_cls, n_tissues, arma::fill::zeros);
  Rcpp::NumericVector all_as_r = r_array(n_cls, n_tissues, n_outer, true);
  arma::cube all_as =
      cube_view(all_as_r.begin(), n_cls, n_tissues, n_outer, 0);
  Rcpp::NumericVector f_r = r_array(n_items, n_cls, n_outer <= 0);
  arma::mat f = view(f_r, n_items, n_cls);
  arma::cube fs_binned;

  const FitInput in{n_items,        n_tissues,    n_cls,
                    n_outer,        n_inner,      n_bins,
                    tissue_label.v, bin_index.m,  bin_coords.m,
                    kernel_precision.m, alpha.v,  group_values,
                    group_label.v};
  FitOutput out{p.m, f, a, all_as, fs_binned};
  fit_binned(in, out);

  const arma::colvec alpha_copy = alpha.v;
  return Rcpp::List::create(
      Rcpp::Named("p") = p.r, Rcpp::Named("f") = f_r,
      Rcpp::Named("alpha") = alpha_copy,
      Rcpp::Named("lb") = arma::colvec(n_outer, arma::fill::zeros),
      Rcpp::Named("df") = arma::colvec(n_cls, arma::fill::zeros),
      Rcpp::Named("d2f") = arma::mat(n_cls, n_cls, arma::fill::zeros),
      Rcpp::Named("d2f_inv") = arma::mat(n_cls, n_cls, arma::fill::zeros),
      Rcpp::Named("a") = a, Rcpp::Named("fs_binned") = fs_binned,
      Rcpp::Named("all_as") = all_as_r);
}

// -------------------------------------------------------------- binning --

namespace {

// The breaks (one sorted vector of two or more per column) and the groups
// (1-based column numbers) of the binning routines.
void read_bin_layout(SEXP breaks_, SEXP groups_, uword n_cols,
                     std::vector<std::vector<double>>& breaks,
                     std::vector<std::vector<uword>>& groups) {
  const Rcpp::List breaks_list(breaks_), groups_list(groups_);
  if (uword(breaks_list.size()) != n_cols)
    throw std::invalid_argument("breaks must have one vector per column of x");
  breaks.assign(n_cols, {});
  for (uword f = 0; f < n_cols; ++f) {
    const Rcpp::NumericVector b(breaks_list[f]);
    breaks[f].assign(b.begin(), b.end());
    if (breaks[f].size() < 2 ||
        !std::is_sorted(breaks[f].begin(), breaks[f].end()))
      throw std::invalid_argument("breaks must be sorted, two or more per column");
  }
  groups.assign(groups_list.size(), {});
  for (uword g = 0; g < groups.size(); ++g) {
    const Rcpp::IntegerVector cols(groups_list[g]);
    for (int c : cols) {
      if (c < 1 || uword(c) > n_cols)
        throw std::invalid_argument("groups must hold column numbers of x");
      groups[g].push_back(uword(c) - 1);
    }
  }
}

}  // namespace

// Called by bin_features() only, which has checked x (finite doubles), the
// breaks (sorted, two or more per feature) and the groups (1-based columns).
extern "C" SEXP bin_items(SEXP x_, SEXP breaks_, SEXP groups_) {
  const MatView x(x_);
  std::vector<std::vector<double>> breaks;
  std::vector<std::vector<uword>> groups;
  read_bin_layout(breaks_, groups_, x.n_cols, breaks, groups);
  check_mat_size(x.n_rows, groups.size());
  Rcpp::NumericVector out = r_array(x.n_rows, groups.size(), false);
  bin_items(x.m, breaks, groups, out.begin(), thread_count());
  return out;
}

extern "C" SEXP column_ranges(SEXP x_) {
  const MatView x(x_);
  Rcpp::NumericVector out = r_array(2, x.n_cols, false);
  column_ranges(x.m, out.begin(), thread_count());
  return out;
}

// ------------------------------------------- standardising and the start --

namespace {

// A numeric vector argument of exactly n doubles.
Rcpp::NumericVector doubles_of(SEXP x, uword n, const char* what) {
  Rcpp::NumericVector v = as_double(x);
  if (uword(v.size()) != n)
    throw std::invalid_argument(std::string(what) + " has the wrong length");
  return v;
}

// The mixture of a list(log_w, mu, factor, full) made by mixture_em().
Mixture mixture_of(SEXP fit_) {
  const Rcpp::List fit(fit_);
  Mixture mix;
  const Rcpp::NumericVector log_w = as_double(fit["log_w"]);
  const MatView mu(static_cast<SEXP>(fit["mu"]));
  const bool full = Rcpp::as<bool>(static_cast<SEXP>(fit["full"]));
  mix.resize(mu.n_rows, mu.n_cols, full);
  if (uword(log_w.size()) != mix.K)
    throw std::invalid_argument("the mixture has one weight per class");
  const Rcpp::NumericVector factor =
      doubles_of(static_cast<SEXP>(fit["factor"]), mix.factor.size(), "the mixture's factor");
  const Rcpp::NumericVector log_det =
      doubles_of(static_cast<SEXP>(fit["log_det"]), mix.K, "the mixture's log_det");
  std::copy(log_w.begin(), log_w.end(), mix.log_w.begin());
  for (uword k = 0; k < mix.K; ++k)
    for (uword j = 0; j < mix.q; ++j) mix.mu[k * mix.q + j] = mu.m(k, j);
  std::copy(factor.begin(), factor.end(), mix.factor.begin());
  std::copy(log_det.begin(), log_det.end(), mix.log_det.begin());
  return mix;
}

Rcpp::List mixture_list(const Mixture& mix) {
  Rcpp::NumericMatrix mu(mix.K, mix.q);
  for (uword k = 0; k < mix.K; ++k)
    for (uword j = 0; j < mix.q; ++j) mu(k, j) = mix.mu[k * mix.q + j];
  return Rcpp::List::create(
      Rcpp::Named("log_w") = Rcpp::NumericVector(mix.log_w.begin(), mix.log_w.end()),
      Rcpp::Named("mu") = mu,
      Rcpp::Named("factor") =
          Rcpp::NumericVector(mix.factor.begin(), mix.factor.end()),
      Rcpp::Named("log_det") =
          Rcpp::NumericVector(mix.log_det.begin(), mix.log_det.end()),
      Rcpp::Named("full") = mix.full);
}

}  // namespace

// Called by the modelling layer, which has checked x (finite doubles) and
// made centre and scale (one finite value per column, scale > 0).
extern "C" SEXP standardise_items(SEXP x_, SEXP centre_, SEXP scale_) {
  const MatView x(x_);
  const Rcpp::NumericVector centre = doubles_of(centre_, x.n_cols, "centre");
  const Rcpp::NumericVector scale = doubles_of(scale_, x.n_cols, "scale");
  Rcpp::NumericVector out = r_array(x.n_rows, x.n_cols, false);
  standardise(x.m, centre.begin(), scale.begin(), out.begin(), thread_count());
  Rcpp::Shield<SEXP> dn(Rf_getAttrib(x_, R_DimNamesSymbol));
  if (!Rf_isNull(dn)) Rf_setAttrib(out, R_DimNamesSymbol, dn);
  return out;
}

// Order statistics of every column of x (finite) at the increasing 1-based
// positions pos.
extern "C" SEXP order_stats(SEXP x_, SEXP pos_) {
  const MatView x(x_);
  const Rcpp::NumericVector pos_r = as_double(pos_);
  std::vector<uword> pos(pos_r.size());
  for (uword j = 0; j < pos.size(); ++j) {
    const double k = pos_r[j];
    if (!(k >= 1 && k <= double(x.n_rows) && k == std::floor(k)) ||
        (j > 0 && !(k >= pos_r[j - 1])))
      throw std::invalid_argument("pos must be increasing positions within the rows of x");
    pos[j] = uword(k);
  }
  Rcpp::NumericVector out = r_array(pos.size(), x.n_cols, false);
  order_statistics(x.m, pos, out.begin(), thread_count());
  return out;
}

namespace {

// The arguments of a rotation of the items x as rotate_items() takes them:
// the standardisation of x (none where centre is NULL) and the offsets of
// the axes.
struct RotationArgs {
  RotationArgs(const MatView& x, const MatView& loadings, SEXP centre_,
               SEXP scale_, SEXP offset_)
      : scaled(!Rf_isNull(centre_)) {
    if (loadings.n_rows != x.n_cols)
      throw std::invalid_argument("loadings must have a row per column of x");
    if (scaled) {
      centre = doubles_of(centre_, x.n_cols, "centre");
      scale = doubles_of(scale_, x.n_cols, "scale");
    }
    offset = doubles_of(offset_, loadings.n_cols, "offset");
  }
  const double* centre_of() const { return scaled ? centre.begin() : nullptr; }
  const double* scale_of() const { return scaled ? scale.begin() : nullptr; }
  bool scaled;
  Rcpp::NumericVector centre, scale, offset;
};

}  // namespace

// Items on the axes of a rotation: x standardised by centre and scale
// (NULL: x is standardised already), times the loadings, less the offsets,
// rounded.
extern "C" SEXP rotate_items(SEXP x_, SEXP centre_, SEXP scale_,
                             SEXP loadings_, SEXP offset_) {
  const MatView x(x_);
  const MatView loadings(loadings_);
  const RotationArgs rot(x, loadings, centre_, scale_, offset_);
  Rcpp::NumericVector out = r_array(x.n_rows, loadings.n_cols, false);
  // The axes' ranges (2 x axes, as ZEPHOR_column_ranges gives them) ride
  // along as the attribute "ranges": the fit needs them, and a pass of
  // its own over the new items would read them all again.
  BlockRanges ranges(x.n_rows, loadings.n_cols);
  rotate_items(x.m, rot.centre_of(), rot.scale_of(), loadings.m,
               rot.offset.begin(), out.begin(), thread_count(), &ranges);
  Rcpp::NumericVector r = r_array(2, loadings.n_cols, false);
  ranges.combine(x.n_rows, r.begin());
  out.attr("ranges") = r;
  return out;
}

// The ranges of rotate_items() alone (2 x axes), without the items on the
// axes.
extern "C" SEXP rotated_ranges(SEXP x_, SEXP centre_, SEXP scale_,
                               SEXP loadings_, SEXP offset_) {
  const MatView x(x_);
  const MatView loadings(loadings_);
  const RotationArgs rot(x, loadings, centre_, scale_, offset_);
  BlockRanges ranges(x.n_rows, loadings.n_cols);
  rotate_items(x.m, rot.centre_of(), rot.scale_of(), loadings.m,
               rot.offset.begin(), nullptr, thread_count(), &ranges);
  Rcpp::NumericVector r = r_array(2, loadings.n_cols, false);
  ranges.combine(x.n_rows, r.begin());
  return r;
}

namespace {

// What the binning of items returns: the bins (named by the rows of x and
// the groups), the items beyond the breaks of every column, and the rows
// beyond them in any column. counts: the rows beyond in every block of
// item_block items, or empty (the rows are then found here in one pass).
Rcpp::List binned_list(SEXP x_, SEXP groups_, Rcpp::IntegerVector& bins,
                       const Rcpp::NumericVector& beyond,
                       const std::vector<unsigned char>& off,
                       std::vector<uword>& counts) {
  const uword n = off.size();
  if (counts.empty()) {
    uword n_off = 0;
    for (unsigned char o : off) n_off += o;
    counts.assign(1, n_off);
  }
  // The blocks' counts become the position of their first row: the rows
  // are then gathered block by block in parallel, only where there are any.
  const uword n_blocks = counts.size(), len = n_blocks > 1 ? item_block : n;
  uword n_off = 0;
  for (uword& c : counts) {
    const uword k = c;
    c = n_off;
    n_off += k;
  }
  Rcpp::IntegerVector rows(Rcpp::no_init(n_off));
  int* r = rows.begin();
  for_blocks(0, n_blocks, threads_for(double(n), thread_count()),
             [&](size_t blk, int) {
               const uword end = blk + 1 < n_blocks ? counts[blk + 1] : n_off;
               if (counts[blk] == end) return;
               const uword i1 = std::min(n, uword(blk + 1) * len);
               for (uword i = uword(blk) * len, j = counts[blk]; i < i1; ++i)
                 if (off[i]) r[j++] = int(i) + 1;
             });
  Rcpp::Shield<SEXP> dn(Rf_getAttrib(x_, R_DimNamesSymbol));
  Rcpp::List names(2);
  if (!Rf_isNull(dn)) names[0] = VECTOR_ELT(dn, 0);
  names[1] = Rcpp::List(groups_).names();
  bins.attr("dimnames") = names;
  return Rcpp::List::create(Rcpp::Named("bin_index") = bins,
                            Rcpp::Named("beyond") = beyond,
                            Rcpp::Named("beyond_items") = rows);
}

}  // namespace

// The breaks and groups as bin_items takes them; the breaks are those of
// the standardised features.
extern "C" SEXP bin_standardised(SEXP x_, SEXP centre_, SEXP scale_,
                                 SEXP breaks_, SEXP groups_) {
  const MatView x(x_);
  const Rcpp::NumericVector centre = doubles_of(centre_, x.n_cols, "centre");
  const Rcpp::NumericVector scale = doubles_of(scale_, x.n_cols, "scale");
  std::vector<std::vector<double>> breaks;
  std::vector<std::vector<uword>> groups;
  read_bin_layout(breaks_, groups_, x.n_cols, breaks, groups);
  check_mat_size(x.n_rows, groups.size());
  Rcpp::IntegerVector bins(
      alloc_int(R_xlen_t(x.n_rows) * R_xlen_t(groups.size())));
  Rf_unprotect(1);
  bins.attr("dim") = Rcpp::Dimension(x.n_rows, groups.size());
  Rcpp::NumericVector beyond(x.n_cols);
  std::vector<unsigned char> off(x.n_rows);
  std::vector<uword> first;
  bin_standardised(x.m, centre.begin(), scale.begin(), breaks, groups,
                   bins.begin(), beyond.begin(), off.data(), first,
                   thread_count());
  return binned_list(x_, groups_, bins, beyond, off, first);
}

// The bins of bin_standardised() for the items x on the axes of a rotation
// (centre, scale, loadings and offset as ZEPHOR_rotate takes them), every
// axis standardised by axis_centre and axis_scale, and the axes' ranges (as
// ZEPHOR_rotated_ranges finds them) from the same pass; breaks and groups
// are those of the axes.
extern "C" SEXP bin_rotated(SEXP x_, SEXP centre_, SEXP scale_,
                            SEXP loadings_, SEXP offset_, SEXP axis_centre_,
                            SEXP axis_scale_, SEXP breaks_, SEXP groups_) {
  const MatView x(x_);
  const MatView loadings(loadings_);
  const RotationArgs rot(x, loadings, centre_, scale_, offset_);
  const uword a = loadings.n_cols;
  const Rcpp::NumericVector axis_centre =
      doubles_of(axis_centre_, a, "axis_centre");
  const Rcpp::NumericVector axis_scale = doubles_of(axis_scale_, a, "axis_scale");
  std::vector<std::vector<double>> breaks;
  std::vector<std::vector<uword>> groups;
  read_bin_layout(breaks_, groups_, a, breaks, groups);
  check_mat_size(x.n_rows, groups.size());
  Rcpp::IntegerVector bins(
      alloc_int(R_xlen_t(x.n_rows) * R_xlen_t(groups.size())));
  Rf_unprotect(1);
  bins.attr("dim") = Rcpp::Dimension(x.n_rows, groups.size());
  Rcpp::NumericVector beyond(a);
  std::vector<unsigned char> off(x.n_rows);
  std::vector<uword> first;
  Rcpp::NumericVector r = r_array(2, a, false);
  bin_rotated(x.m, rot.centre_of(), rot.scale_of(), loadings.m,
              rot.offset.begin(), axis_centre.begin(), axis_scale.begin(),
              breaks, groups, bins.begin(), beyond.begin(), off.data(),
              first, thread_count(), r.begin());
  Rcpp::List out = binned_list(x_, groups_, bins, beyond, off, first);
  out["ranges"] = r;
  return out;
}

Rcpp::List em_list(const Rcpp::NumericVector& r, const EmResult& res,
                   const Mixture& mix) {
  return Rcpp::List::create(
      Rcpp::Named("r") = r, Rcpp::Named("loglik") = res.loglik,
      Rcpp::Named("iter") = res.iter, Rcpp::Named("done") = res.done,
      Rcpp::Named("fit") = mixture_list(mix));
}

// The EMs of several starts (a list of memberships r), side by side; a
// list of their results.
SEXP mixture_em_starts(const MatView& z, SEXP r_, const std::vector<double>& pooled,
                       bool full, int max_iter, double tol, double prior,
                       double ridge) {
  const uword S = Rf_xlength(r_);
  std::vector<std::unique_ptr<OwnedMatrix>> r(S);
  std::vector<double*> r_data(S);
  for (uword s = 0; s < S; ++s) {
    r[s].reset(new OwnedMatrix(VECTOR_ELT(r_, s)));
    if (r[s]->n_cols != z.n_rows || r[s]->n_rows < 1 ||
        (s > 0 && r[s]->n_rows != r[0]->n_rows))
      throw std::invalid_argument("r must be classes x the items of z");
    r_data[s] = r[s]->m.memptr();
  }
  std::vector<Mixture> mix(S);
  std::vector<EmResult> res(S);
  mixture_em_runs(z.m.memptr(), z.n_rows, z.n_cols, r_data.data(), S,
                  S ? r[0]->n_rows : 0, pooled, full, prior, ridge, max_iter,
                  tol, mix.data(), res.data(), thread_count());
  Rcpp::List out(S);
  for (uword s = 0; s < S; ++s) out[s] = em_list(r[s]->r, res[s], mix[s]);
  return out;
}

// EM of a Gaussian mixture on the standardised items z (m x q) from the
// memberships r (classes x m, or a list of such starts), for the start.
extern "C" SEXP mixture_em(SEXP z_, SEXP r_, SEXP pooled_, SEXP full_,
                           SEXP max_iter_, SEXP tol_, SEXP prior_,
                           SEXP ridge_) {
  const MatView z(z_);
  if (TYPEOF(r_) == VECSXP) {
    const Rcpp::NumericVector pooled_r =
        doubles_of(pooled_, z.n_cols, "pooled");
    const int max_iter = as_count(max_iter_);
    require_count("max_iter", max_iter);
    return mixture_em_starts(
        z, r_, std::vector<double>(pooled_r.begin(), pooled_r.end()),
        Rcpp::as<bool>(full_), max_iter, Rcpp::as<double>(tol_),
        Rcpp::as<double>(prior_), Rcpp::as<double>(ridge_));
  }
  OwnedMatrix r(r_);
  if (r.n_cols != z.n_rows || r.n_rows < 1)
    throw std::invalid_argument("r must be classes x the items of z");
  const Rcpp::NumericVector pooled_r = doubles_of(pooled_, z.n_cols, "pooled");
  const std::vector<double> pooled(pooled_r.begin(), pooled_r.end());
  const int max_iter = as_count(max_iter_);
  require_count("max_iter", max_iter);
  Mixture mix;
  mix.resize(r.n_rows, z.n_cols, Rcpp::as<bool>(full_));
  const EmResult res = mixture_em(
      z.m.memptr(), z.n_rows, r.m.memptr(), pooled, Rcpp::as<double>(prior_),
      Rcpp::as<double>(ridge_), max_iter, Rcpp::as<double>(tol_), mix,
      thread_count());
  return em_list(r.r, res, mix);
}

// Start memberships (classes x items) of x under a mixture; centre and
// scale NULL when x is standardised already.
extern "C" SEXP mixture_start(SEXP x_, SEXP centre_, SEXP scale_, SEXP use_,
                              SEXP mix_centre_, SEXP mix_spread_, SEXP fit_,
                              SEXP keep_) {
  const MatView x(x_);
  const Mixture mix = mixture_of(fit_);
  const Rcpp::IntegerVector use_r(use_);
  if (uword(use_r.size()) != mix.q)
    throw std::invalid_argument("use must name one column per mixture feature");
  std::vector<uword> use(mix.q);
  for (uword j = 0; j < mix.q; ++j) {
    if (use_r[j] < 1 || uword(use_r[j]) > x.n_cols)
      throw std::invalid_argument("use must hold column numbers of x");
    use[j] = uword(use_r[j]) - 1;
  }
  Rcpp::NumericVector centre, scale;
  const bool scaled = !Rf_isNull(centre_);
  if (scaled) {
    centre = doubles_of(centre_, x.n_cols, "centre");
    scale = doubles_of(scale_, x.n_cols, "scale");
  }
  const Rcpp::NumericVector mc = doubles_of(mix_centre_, mix.q, "mix_centre");
  const Rcpp::NumericVector ms = doubles_of(mix_spread_, mix.q, "mix_spread");
  check_mat_size(mix.K, x.n_rows);
  Rcpp::NumericVector p = r_array(mix.K, x.n_rows, false);
  mixture_start(x.m, scaled ? centre.begin() : nullptr,
                scaled ? scale.begin() : nullptr, use, mc.begin(), ms.begin(),
                mix, Rcpp::as<double>(keep_), p.begin(), thread_count());
  return p;
}

// The sums behind the degrees of freedom of a fit (groups x classes), from
// its p, bins and densities; weight: every class's total membership.
extern "C" SEXP smoother_shares(SEXP p_, SEXP bins_, SEXP density_,
                                SEXP peak_, SEXP weight_) {
  const MatView p(p_);
  // Integer bins (a fit's own) are read in place; others as doubles.
  const bool ints = TYPEOF(bins_) == INTSXP;
  std::unique_ptr<MatView> bins_dbl;
  uword bin_rows, G;
  if (ints)
    matrix_dims(bins_, bin_rows, G);
  else {
    bins_dbl.reset(new MatView(bins_));
    bin_rows = bins_dbl->n_rows;
    G = bins_dbl->n_cols;
  }
  const CubeView density(density_);
  const uword K = p.n_rows, n = p.n_cols;
  if (bin_rows != n || density.dims[1] != G || density.dims[2] != K)
    throw std::invalid_argument("p, bins and density do not match");
  const Rcpp::NumericVector peak = doubles_of(peak_, G, "peak");
  const Rcpp::NumericVector weight = doubles_of(weight_, K, "weight");
  const int* bins_int = ints ? INTEGER_RO(bins_) : nullptr;
  const double* bins_d = ints ? nullptr : bins_dbl->m.memptr();
  Rcpp::NumericMatrix out(G, K);
  // The bins are checked by the pass itself, as it reads them.
  const bool in_range =
      ints ? smoother_shares(p.m.memptr(), K, n, bins_int, G,
                             density.c.memptr(), density.dims[0], peak.begin(),
                             weight.begin(), out.begin(), thread_count())
           : smoother_shares(p.m.memptr(), K, n, bins_d, G, density.c.memptr(),
                             density.dims[0], peak.begin(), weight.begin(),
                             out.begin(), thread_count());
  if (!in_range)
    throw std::invalid_argument("bins must be bin numbers of the densities");
  return out;
}

// The sets of centres of a k-means call on items of p columns (k x p, or
// k x p x S): appended to all (k fixed by the first), S returned.
uword centre_sets(SEXP centres_, uword p, uword& k, std::vector<double>& all) {
  const DoubleData c(centres_);
  SEXP dim = Rf_getAttrib(c.keep, R_DimSymbol);
  require_storage(dim, INTSXP);
  const Rcpp::IntegerVector dims(dim);
  if ((dims.size() != 2 && dims.size() != 3) || dims[0] < 1 ||
      dims[1] != int(p) || (k > 0 && uword(dims[0]) != k))
    throw std::invalid_argument(
        "centres must be k x the columns of x (x sets of centres)");
  k = dims[0];
  const uword S = dims.size() == 3 ? uword(dims[2]) : 1;
  for (size_t e = 0; e < size_t(k) * p * S; ++e)
    if (!std::isfinite(c.begin()[e]))
      throw std::invalid_argument("centres must be finite");
  all.insert(all.end(), c.begin(), c.begin() + size_t(k) * p * S);
  return S;
}

// Hartigan-Wong k-means of the items x (m x p) from every set of centres
// (k x p x S, or one k x p matrix), one run per thread: every run's
// clusters (m x S), within sum of squares, ifault and final means. x may
// be a list of item matrices of one size and centres a list of their sets
// of centres, so that runs on different items also run side by side; the
// runs are then in the order of the list. With check TRUE, for one set
// only, whether the first assignment leaves a cluster empty.
extern "C" SEXP kmeans_runs(SEXP x_, SEXP centres_, SEXP iter_max_,
                            SEXP check_) {
  const bool several = TYPEOF(x_) == VECSXP;
  if (several && (TYPEOF(centres_) != VECSXP ||
                  Rf_xlength(centres_) != Rf_xlength(x_) ||
                  Rf_xlength(x_) < 1))
    throw std::invalid_argument(
        "with a list of item matrices, centres must be a list of as many");
  const uword L = several ? Rf_xlength(x_) : 1;
  std::vector<std::unique_ptr<MatView>> xs(L);
  for (uword j = 0; j < L; ++j) {
    xs[j].reset(new MatView(several ? VECTOR_ELT(x_, j) : x_));
    if (xs[j]->n_rows != xs[0]->n_rows || xs[j]->n_cols != xs[0]->n_cols)
      throw std::invalid_argument("the item matrices must be of one size");
  }
  const uword p = xs[0]->n_cols, m = xs[0]->n_rows;
  uword k = 0, S = 0;
  std::vector<double> c;
  std::vector<const double*> items;
  for (uword j = 0; j < L; ++j) {
    const uword Sj =
        centre_sets(several ? VECTOR_ELT(centres_, j) : centres_, p, k, c);
    items.insert(items.end(), Sj, xs[j]->m.memptr());
    S += Sj;
  }
  const int iter_max = as_count(iter_max_);
  require_count("iter_max", iter_max);
  if (Rcpp::as<bool>(check_)) {
    if (S != 1) throw std::invalid_argument("check takes one set of centres");
    KmeansScratch s;
    s.reset(m, k, p);
    return Rcpp::wrap(kmeans_empty_start(items[0], m, p, c.data(), k, s));
  }
  check_mat_size(m, S);
  Rcpp::IntegerMatrix cluster(m, S);
  Rcpp::NumericVector total(S);
  Rcpp::IntegerVector fault(S);
  Rcpp::NumericVector means = r_array(k, p, S, false);
  kmeans_runs(items.data(), m, p, c.data(), k, S, iter_max, cluster.begin(),
              total.begin(), fault.begin(), means.begin(), thread_count());
  return Rcpp::List::create(Rcpp::Named("cluster") = cluster,
                            Rcpp::Named("total") = total,
                            Rcpp::Named("fault") = fault,
                            Rcpp::Named("centers") = means);
}

// The mixture's trial EMs from the k-means runs of their starts: z the
// standardised items (m x q); x and centres lists (one element per group of
// runs) of items (m x q) and centre sets (k x q, or k x q x runs) of the
// k classes;
// start_group the 0-based group of every start (-1: the labels fallback);
// a list of the starts' EM results, as mixture_em gives them for a list.
extern "C" SEXP mixture_trials(SEXP z_, SEXP x_, SEXP centres_, SEXP k_,
                               SEXP group_, SEXP fallback_, SEXP pooled_,
                               SEXP full_, SEXP km_iter_, SEXP max_iter_,
                               SEXP tol_, SEXP prior_, SEXP ridge_) {
  const MatView z(z_);
  const uword m = z.n_rows, q = z.n_cols;
  if (TYPEOF(x_) != VECSXP || TYPEOF(centres_) != VECSXP ||
      Rf_xlength(x_) != Rf_xlength(centres_))
    throw std::invalid_argument("x and centres must be lists of one length");
  const uword G = Rf_xlength(x_);
  std::vector<std::unique_ptr<MatView>> xs(G);
  std::vector<double> c;
  std::vector<const double*> items;
  std::vector<uword> first(G + 1, 0);
  uword K = 0;
  for (uword g = 0; g < G; ++g) {
    xs[g].reset(new MatView(VECTOR_ELT(x_, g)));
    if (xs[g]->n_rows != m || xs[g]->n_cols != q)
      throw std::invalid_argument("the item matrices must be the size of z");
    const uword Sg = centre_sets(VECTOR_ELT(centres_, g), q, K, c);
    items.insert(items.end(), Sg, xs[g]->m.memptr());
    first[g + 1] = first[g] + Sg;
  }
  if (TYPEOF(group_) != INTSXP)
    throw std::invalid_argument("start_group must be an integer vector");
  const uword S = Rf_xlength(group_);
  const int* group = INTEGER(group_);
  const bool has_fallback = !Rf_isNull(fallback_);
  if (has_fallback &&
      (TYPEOF(fallback_) != INTSXP || uword(Rf_xlength(fallback_)) != m))
    throw std::invalid_argument("fallback must be NULL or m integer labels");
  for (uword s = 0; s < S; ++s)
    if (group[s] == NA_INTEGER || group[s] < -1 || group[s] >= int(G) ||
        (group[s] == -1 && !has_fallback))
      throw std::invalid_argument(
          "start_group must hold groups of x, or -1 with a fallback");
  const int n_classes = as_count(k_);
  require_count("n_classes", n_classes);
  if (G > 0 && K != uword(n_classes))
    throw std::invalid_argument("the centres must be n_classes x q");
  K = uword(n_classes);
  const Rcpp::NumericVector pooled_r = doubles_of(pooled_, q, "pooled");
  const std::vector<double> pooled(pooled_r.begin(), pooled_r.end());
  const int km_iter = as_count(km_iter_);
  require_count("km_iter", km_iter);
  const int max_iter = as_count(max_iter_);
  require_count("max_iter", max_iter);
  KmeansTrials km{items.data(), c.data(), first[G], first.data(), group,
                  has_fallback ? INTEGER(fallback_) : nullptr, km_iter};
  std::vector<Rcpp::NumericVector> r(S);
  std::vector<double*> r_data(S);
  for (uword s = 0; s < S; ++s) {
    check_mat_size(K, m);
    r[s] = r_array(K, m, true);
    r_data[s] = r[s].begin();
  }
  std::vector<Mixture> mix(S);
  std::vector<EmResult> res(S);
  mixture_trials(z.m.memptr(), m, q, K, km, r_data.data(), S, pooled,
                 Rcpp::as<bool>(full_), Rcpp::as<double>(prior_),
                 Rcpp::as<double>(ridge_), max_iter, Rcpp::as<double>(tol_),
                 mix.data(), res.data(), thread_count());
  Rcpp::List out(S);
  for (uword s = 0; s < S; ++s) out[s] = em_list(r[s], res[s], mix[s]);
  return out;
}

// x[rows, , drop = FALSE] of a double matrix, without its dimnames: the
// subsample of the statistics, gathered in parallel (rows 1-based).
extern "C" SEXP rows_of(SEXP x_, SEXP rows_) {
  const MatView x(x_);
  if (TYPEOF(rows_) != INTSXP)
    throw std::invalid_argument("rows must be integer row numbers");
  const uword k = uword(Rf_xlength(rows_)), p = x.n_cols, n = x.n_rows;
  const int* rows = INTEGER(rows_);
  for (uword i = 0; i < k; ++i)
    if (!(rows[i] >= 1 && uword(rows[i]) <= n))
      throw std::invalid_argument("rows must be row numbers of x");
  Rcpp::NumericVector out = r_array(k, p, false);
  double* o = out.begin();
  const double* v = x.m.memptr();
  const uword n_blocks = (k + item_block - 1) / item_block;
  // Every value gathered is a cache miss more than an operation: counted
  // as such, a subsample of 1e5 rows is spread over the threads.
  for_blocks(0, size_t(n_blocks) * p, threads_for(32.0 * k * p, thread_count()),
             [&](size_t b, int) {
               const uword f = uword(b / n_blocks), blk = uword(b % n_blocks);
               const uword i0 = blk * item_block;
               const uword i1 = std::min(k, i0 + item_block);
               const double* col = v + size_t(f) * n - 1;
               double* dst = o + size_t(f) * k;
               for (uword i = i0; i < i1; ++i) dst[i] = col[rows[i]];
             });
  return out;
}

// The 1-based numbers of the rows of x that unique(x) keeps, in order.
extern "C" SEXP unique_rows(SEXP x_) {
  const MatView x(x_);
  const double* v = x.m.memptr();
  for (size_t e = 0; e < size_t(x.n_rows) * x.n_cols; ++e)
    if (std::isnan(v[e])) throw std::invalid_argument("x must not hold NaN");
  const std::vector<uword> keep = distinct_rows(v, x.n_rows, x.n_cols);
  Rcpp::IntegerVector out(keep.size());
  for (size_t i = 0; i < keep.size(); ++i) out[i] = int(keep[i]) + 1;
  return out;
}

// Memberships (classes x items) of 1 at every item's class: cls, integer
// codes 1 to n_classes or NA.
extern "C" SEXP class_memberships(SEXP cls_, SEXP n_classes_) {
  if (TYPEOF(cls_) != INTSXP)
    throw std::invalid_argument("cls must be integer class codes");
  const int K = as_count(n_classes_);
  require_count("n_classes", K);
  const uword n = uword(Rf_xlength(cls_));
  const int* cls = INTEGER(cls_);
  for (uword i = 0; i < n; ++i)
    if (cls[i] != NA_INTEGER && !(cls[i] >= 1 && cls[i] <= K))
      throw std::invalid_argument("cls must hold codes 1 to n_classes or NA");
  check_mat_size(uword(K), n);
  require_memory(8.0 * K * n, "items or classes");
  Rcpp::NumericVector out = r_array(uword(K), n, false);
  class_indicators(cls, n, uword(K), out.begin(), thread_count());
  return out;
}

// The result's memberships (items x classes) and classes from p.
extern "C" SEXP memberships_classes(SEXP p_) {
  const MatView p(p_);
  Rcpp::NumericVector memb = r_array(p.n_cols, p.n_rows, false);
  Rcpp::IntegerVector cls(Rcpp::no_init(p.n_cols));
  memberships_and_classes(p.m.memptr(), p.n_rows, p.n_cols, memb.begin(),
                          cls.begin(), thread_count());
  return Rcpp::List::create(Rcpp::Named("memberships") = memb,
                            Rcpp::Named("class") = cls);
}

// The most likely class of the items rows (1-based; NULL: every item) of
// p (classes x items): max.col(t(p[, rows])), without the copies.
extern "C" SEXP item_classes(SEXP p_, SEXP rows_) {
  const MatView p(p_);
  if (p.n_rows == 0) throw std::invalid_argument("p must have a row per class");
  std::vector<uword> cols;
  if (Rf_isNull(rows_)) {
    cols.resize(p.n_cols);
    for (uword i = 0; i < p.n_cols; ++i) cols[i] = i;
  } else {
    if (TYPEOF(rows_) != INTSXP)
      throw std::invalid_argument("rows must be integer item numbers");
    const int* r = INTEGER(rows_);
    cols.resize(uword(Rf_xlength(rows_)));
    for (size_t j = 0; j < cols.size(); ++j) {
      if (r[j] == NA_INTEGER || r[j] < 1 || uword(r[j]) > p.n_cols)
        throw std::invalid_argument("rows must be item numbers within the columns of p");
      cols[j] = uword(r[j] - 1);
    }
  }
  Rcpp::IntegerVector cls(Rcpp::no_init(cols.size()));
  classes_of_items(p.m.memptr(), p.n_rows, cols.data(), cols.size(),
                   cls.begin());
  return cls;
}

// sd() of every column of a double matrix of two rows or more.
extern "C" SEXP column_sds(SEXP x_) {
  if (TYPEOF(x_) != REALSXP || !Rf_isMatrix(x_))
    throw std::invalid_argument("x must be a double matrix");
  uword n = 0, cols = 0;
  matrix_dims(x_, n, cols);
  if (n < 2) throw std::invalid_argument("x must have two rows or more");
  Rcpp::NumericVector out(Rcpp::no_init(cols));
  column_sds(REAL(x_), n, cols, NA_REAL, out.begin(), thread_count());
  return out;
}

// cov(x) or cor(x) of a double matrix of two rows or more without a value
// that is not finite (NULL for one with such a value: cov() and cor() then
// decide). Without dimnames.
extern "C" SEXP column_covariances(SEXP x_, SEXP cor_) {
  if (TYPEOF(x_) != REALSXP || !Rf_isMatrix(x_))
    throw std::invalid_argument("x must be a double matrix");
  if (TYPEOF(cor_) != LGLSXP || Rf_xlength(cor_) != 1 ||
      LOGICAL(cor_)[0] == NA_LOGICAL)
    throw std::invalid_argument("cor must be TRUE or FALSE");
  uword n = 0, cols = 0;
  matrix_dims(x_, n, cols);
  if (n < 2) throw std::invalid_argument("x must have two rows or more");
  const double* x = REAL(x_);
  const size_t len = size_t(n) * cols;
  for (size_t i = 0; i < len; ++i)
    if (!std::isfinite(x[i])) return R_NilValue;
  Rcpp::NumericMatrix out(Rcpp::no_init(int(cols), int(cols)));
  column_covariances(x, n, cols, LOGICAL(cor_)[0] != 0, NA_REAL, out.begin(),
                     thread_count());
  return out;
}

// The largest of the start classes labels (1..n, an integer vector of one
// per row of z), or 0 where a label is NA or outside 1..n: R then decides.
uword start_labels(SEXP labels_, uword n) {
  if (TYPEOF(labels_) != INTSXP || uword(Rf_xlength(labels_)) != n)
    throw std::invalid_argument("labels must be an integer vector of one label per row of z");
  const int* l = INTEGER(labels_);
  int top = 0;
  for (uword i = 0; i < n; ++i) {
    if (l[i] == NA_INTEGER || l[i] < 1 || uword(l[i]) > n) return 0;
    top = std::max(top, l[i]);
  }
  return uword(top);
}

// The rows n and columns p of a double matrix z and the largest of its rows'
// labels (as start_labels: 0 where one is NA or outside 1..n, or z is empty).
uword class_rows(SEXP z_, SEXP labels_, uword& n, uword& p) {
  if (TYPEOF(z_) != REALSXP || !Rf_isMatrix(z_))
    throw std::invalid_argument("z must be a double matrix");
  matrix_dims(z_, n, p);
  const uword top = start_labels(labels_, n);
  return n == 0 ? 0 : top;
}

// Residuals of the rows of a double matrix z from their class means:
// list(residuals = z - (rowsum(z, labels) / counts)[labels, ] with z's
// dimnames, levels = the number of distinct labels); NULL where a label
// is NA or outside 1..nrow(z).
extern "C" SEXP class_residuals(SEXP z_, SEXP labels_) {
  uword n = 0, p = 0;
  const uword top = class_rows(z_, labels_, n, p);
  if (top == 0) return R_NilValue;
  const int* l = INTEGER(labels_);
  std::vector<char> present(top, 0);
  for (uword i = 0; i < n; ++i) present[size_t(l[i] - 1)] = 1;
  int levels = 0;
  for (char c : present) levels += c;
  Rcpp::NumericVector out = r_array(n, p, false);
  class_residuals(REAL(z_), n, p, l, top, out.begin(), thread_count());
  SEXP dn = Rf_getAttrib(z_, R_DimNamesSymbol);
  if (!Rf_isNull(dn)) Rf_setAttrib(out, R_DimNamesSymbol, dn);
  return Rcpp::List::create(Rcpp::Named("residuals") = out,
                            Rcpp::Named("levels") = levels);
}

// cor(z[which(labels == k), ]) of every class k, the classes in the order
// of their first row: list(count = the classes' rows, cor = their
// correlations as ZEPHOR_covariances gives them, NULL for a class of one
// row); NULL where z has a value that is not finite or a label is NA or
// outside 1..nrow(z).
extern "C" SEXP class_correlations(SEXP z_, SEXP labels_) {
  uword n = 0, p = 0;
  const uword top = class_rows(z_, labels_, n, p);
  if (top == 0) return R_NilValue;
  const double* z = REAL(z_);
  const size_t len = size_t(n) * p;
  for (size_t i = 0; i < len; ++i)
    if (!std::isfinite(z[i])) return R_NilValue;
  const int threads = thread_count();
  Scratch<double> blocks;
  blocks.reset(len);
  std::vector<uword> count;
  class_blocks(z, n, p, INTEGER(labels_), top, count, blocks.data(), threads);
  const R_xlen_t k = R_xlen_t(count.size());
  Rcpp::IntegerVector counts(k);
  Rcpp::List cors(k);
  std::vector<const double*> from;
  std::vector<uword> rows;
  std::vector<double*> into;
  size_t at = 0;
  for (R_xlen_t c = 0; c < k; ++c) {
    counts[c] = int(count[c]);
    if (count[c] >= 2) {
      Rcpp::NumericMatrix r(Rcpp::no_init(int(p), int(p)));
      cors[c] = r;
      from.push_back(blocks.data() + at);
      rows.push_back(count[c]);
      into.push_back(r.begin());
    }
    at += size_t(count[c]) * p;
  }
  column_covariances(from.data(), rows.data(), uword(from.size()), p, true,
                     NA_REAL, into.data(), threads);
  return Rcpp::List::create(Rcpp::Named("count") = counts,
                            Rcpp::Named("cor") = cors);
}

// Tissue codes (an integer vector or a factor, read as its codes) as the loop
// takes them: list(label = as.numeric(codes) - 1, index = as.integer(codes)).
extern "C" SEXP tissue_labels(SEXP codes_) {
  if (TYPEOF(codes_) != INTSXP)
    throw std::invalid_argument("codes must be an integer vector");
  const uword n = uword(Rf_xlength(codes_));
  Rcpp::NumericVector label(Rcpp::no_init(n));
  Rcpp::IntegerVector index(Rcpp::no_init(n));
  tissue_labels(INTEGER(codes_), n, label.begin(), index.begin(),
                thread_count());
  return Rcpp::List::create(Rcpp::Named("label") = label,
                            Rcpp::Named("index") = index);
}

// R_unif_index() for sample.kind = "Rejection", as R forms it: a whole
// number of ceil(log2(dn)) bits from 16-bit pieces of unif_rand(), drawn
// again until it is below dn. Here the bits come from integer arithmetic
// (dn is a whole number up to 2^31 - 1), which costs less than the
// logarithm R takes for every draw.
double rejection_index(double dn) {
  if (dn <= 0) return 0.0;
  const uint64_t k = uint64_t(dn);
  const int bits = k <= 1 ? 0 : 64 - __builtin_clzll(k - 1);
  const int_least64_t mask = (int_least64_t(1) << bits) - 1;
  for (;;) {
    int_least64_t v = 0;
    for (int b = 0; b <= bits; b += 16)
      // Truncation is floor() for these values, which are not negative.
      v = 65536 * v + int(unif_rand() * 65536);
    const double dv = double(v & mask);
    if (dn > dv) return dv;
  }
}

// R_unif_index() itself unless the generator's state says "Rejection"
// (the first entry of .Random.seed holds the kinds; read after the frame
// has taken the state in).
double (*unif_index())(double) {
  SEXP seed = Rf_findVarInFrame(R_GlobalEnv, Rf_install(".Random.seed"));
  if (TYPEOF(seed) == INTSXP && Rf_xlength(seed) > 0 &&
      INTEGER(seed)[0] != NA_INTEGER && INTEGER(seed)[0] / 10000 == 1)
    return rejection_index;
  return R_unif_index;
}

namespace {

// A whole number from lo to INT_MAX, or the error that says so.
uword sample_count(SEXP v, const char* what, double lo) {
  const bool ok = (TYPEOF(v) == REALSXP || TYPEOF(v) == INTSXP) &&
                  Rf_xlength(v) == 1;
  const double d = ok ? Rf_asReal(v) : NA_REAL;
  if (!(d >= lo && d <= INT_MAX && d == std::floor(d)))
    throw std::invalid_argument(
        std::string(what) + " must be one whole number between " +
        (lo > 0 ? "1" : "0") + " and 2147483647");
  return uword(d);
}

}  // namespace

// The sorted subsample of m of the items 1..n: sort(sample.int(n, m)),
// with the same random numbers drawn from R's generator.
extern "C" SEXP sample_rows(SEXP n_, SEXP m_) {
  const uword n = sample_count(n_, "n", 1), m = sample_count(m_, "m", 0);
  if (m > n) throw std::invalid_argument("m must be at most n");
  // The rows, a table of up to 4 m moved entries and a bitmap of n.
  require_memory(36.0 * m + n / 8.0, "items");
  Rcpp::IntegerVector rows(Rcpp::no_init(m));
  sorted_sample(n, m, unif_index(), rows.begin());
  return rows;
}

// list(range = column_ranges(x), rows = sort(sample.int(nrow(x), m)), or
// NULL where x has at most m rows): the calling thread draws the rows,
// which only it may, while the other threads find the ranges.
extern "C" SEXP ranges_and_rows(SEXP x_, SEXP m_) {
  const MatView x(x_);
  const uword n = x.n_rows, m = sample_count(m_, "m", 0);
  const bool draw = n > m;
  if (draw) require_memory(36.0 * m + n / 8.0, "items");
  Rcpp::NumericVector range = r_array(2, x.n_cols, false);
  Rcpp::IntegerVector rows(Rcpp::no_init(draw ? m : 0));
  double (*from)(double) = unif_index();
  // An allocation that fails while drawing is thrown after the loop.
  std::exception_ptr failed;
  std::function<void()> drawing;
  if (draw)
    drawing = [&] {
      try {
        sorted_sample(n, m, from, rows.begin());
      } catch (...) {
        failed = std::current_exception();
      }
    };
  column_ranges(x.m, range.begin(), thread_count(), drawing);
  if (failed) std::rethrow_exception(failed);
  return Rcpp::List::create(
      Rcpp::Named("range") = range,
      Rcpp::Named("rows") = draw ? SEXP(rows) : R_NilValue);
}

// -------------------------------------------------- the result and tissues --

// An environment whose binding "p" is the only reference to x, for a later
// routine to take x out and reuse its memory (see take_work).
Rcpp::Environment work_box_of(SEXP x) {
  Rcpp::Environment box(R_NewEnv(R_EmptyEnv, FALSE, 1));
  Rf_defineVar(Rf_install("p"), x, box);
  return box;
}

// The double vector of n values in the box of work_box_of(), taken out of
// it when nothing else refers to it; else R_NilValue (the caller then
// allocates). Call it once every argument has been checked.
SEXP take_work(SEXP box, R_xlen_t n) {
  if (TYPEOF(box) != ENVSXP) return R_NilValue;
  SEXP sym = Rf_install("p");
  SEXP v = Rf_findVarInFrame(box, sym);
  if (v == R_UnboundValue || TYPEOF(v) != REALSXP ||
      (ALTREP(v) && !is_native_real(v)) || REFCNT(v) != 1 ||
      Rf_xlength(v) != n || R_BindingIsLocked(sym, box) ||
      DATAPTR_OR_NULL(v) == nullptr)
    return R_NilValue;
  Rcpp::NumericVector keep(v);
  Rf_defineVar(sym, R_NilValue, box);
  return keep;
}

// Empties a box of work_box_of(), freeing its vector's native memory at
// once when nothing else refers to it (R would free it only at a later
// collection).
extern "C" SEXP free_work(SEXP box) {
  if (TYPEOF(box) != ENVSXP) return R_NilValue;
  SEXP sym = Rf_install("p");
  SEXP v = Rf_findVarInFrame(box, sym);
  if (v == R_UnboundValue || R_BindingIsLocked(sym, box)) return R_NilValue;
  if (TYPEOF(v) != PROMSXP && REFCNT(v) == 1) free_native_real(v);
  Rf_defineVar(sym, R_NilValue, box);
  return R_NilValue;
}

// The result's memberships (items x classes) and classes from p, with every
// tissue's summed memberships (tissues x classes) and every class's total;
// tissue: the items' factor (codes 1..n_tissues).
extern "C" SEXP result_sums(SEXP p_, SEXP tissue_, SEXP n_tissues_,
                            SEXP work_) {
  const MatView p(p_);
  const uword K = p.n_rows, n = p.n_cols;
  if (TYPEOF(tissue_) != INTSXP || uword(Rf_xlength(tissue_)) != n)
    throw std::invalid_argument("tissue must have one code per item of p");
  const int n_tissues = as_count(n_tissues_);
  require_count("n_tissues", n_tissues);
  // A factor's levels are its tissues: a count of its own would size the
  // composition beyond them.
  Rcpp::Shield<SEXP> levels(Rf_getAttrib(tissue_, R_LevelsSymbol));
  if (!Rf_isNull(levels) && Rf_xlength(levels) != n_tissues)
    throw std::invalid_argument("n_tissues must be the number of levels of tissue");
  check_mat_size(n_tissues, K);
  require_memory(8.0 * n * K + 4.0 * n + 8.0 * (double(n_tissues) + 1) * K +
                     4.0 * n_tissues,
                 "items, classes or tissues");
  const int* tissue = INTEGER(tissue_);
  if (!codes_within(tissue, n, uword(n_tissues), thread_count()))
    throw std::invalid_argument("tissue must hold codes 1 to n_tissues");
  SEXP reused = take_work(work_, R_xlen_t(n) * R_xlen_t(K));
  Rcpp::NumericVector memb =
      Rf_isNull(reused) ? native_array(n, K) : Rcpp::NumericVector(reused);
  if (!Rf_isNull(reused)) memb.attr("dim") = Rcpp::Dimension(n, K);
  Rcpp::IntegerVector cls(Rcpp::no_init(n));
  Rcpp::NumericVector comp = r_array(n_tissues, K, false);
  Rcpp::NumericVector weight(K);
  Rcpp::IntegerVector items(Rcpp::no_init(n_tissues));
  memberships_and_classes(p.m.memptr(), K, n, memb.begin(), cls.begin(),
                          thread_count());
  tissue_class_sums(memb.begin(), n, K, tissue, n_tissues, comp.begin(),
                    weight.begin(), items.begin(), thread_count());
  return Rcpp::List::create(Rcpp::Named("memberships") = memb,
                            Rcpp::Named("class") = cls,
                            Rcpp::Named("composition") = comp,
                            Rcpp::Named("weight") = weight,
                            Rcpp::Named("items") = items);
}

// Whole-number labels (double or integer, without NA) as codes and their
// sorted distinct values (of the labels' type); NULL when some label is not
// a whole number below 1e15 in size.
extern "C" SEXP tissue_codes(SEXP x_) {
  const int type = TYPEOF(x_);
  if (type != REALSXP && type != INTSXP)
    throw std::invalid_argument("labels must be numeric");
  const uword n = uword(Rf_xlength(x_));
  Rcpp::IntegerVector codes(Rcpp::no_init(n));
  std::vector<double> levels;
  const bool whole =
      type == REALSXP
          ? whole_number_codes(REAL(x_), n, levels, codes.begin(), thread_count())
          : whole_number_codes(INTEGER(x_), n, levels, codes.begin(),
                               thread_count());
  if (!whole) return R_NilValue;
  SEXP lev = type == REALSXP
                 ? Rcpp::wrap(Rcpp::NumericVector(levels.begin(), levels.end()))
                 : Rcpp::wrap(Rcpp::IntegerVector(levels.begin(), levels.end()));
  return Rcpp::List::create(Rcpp::Named("codes") = codes,
                            Rcpp::Named("levels") = lev);
}

// Character labels coded by their cached strings (equal strings of one
// encoding share one), and the strings of the codes in the order of their
// first appearance; NULL for a vector whose strings are not in memory.
extern "C" SEXP string_codes(SEXP x_) {
  if (TYPEOF(x_) != STRSXP)
    throw std::invalid_argument("labels must be character");
  if (ALTREP(x_)) return R_NilValue;
  const uword n = uword(Rf_xlength(x_));
  Rcpp::IntegerVector codes(Rcpp::no_init(n));
  const SEXP* keys = STRING_PTR_RO(x_);
  std::vector<uword> firsts;
  first_appearance_codes(reinterpret_cast<const void* const*>(keys), n,
                         codes.begin(), firsts, thread_count());
  Rcpp::CharacterVector distinct(firsts.size());
  for (size_t j = 0; j < firsts.size(); ++j)
    SET_STRING_ELT(distinct, R_xlen_t(j), keys[firsts[j]]);
  return Rcpp::List::create(Rcpp::Named("codes") = codes,
                            Rcpp::Named("distinct") = distinct);
}

// map[codes] of integer codes within 1..length(map) and an integer map:
// the string labels' codes renumbered into their levels' order.
extern "C" SEXP recode_labels(SEXP codes_, SEXP map_) {
  if (TYPEOF(codes_) != INTSXP || TYPEOF(map_) != INTSXP)
    throw std::invalid_argument("codes and map must be integer vectors");
  const uword n = uword(Rf_xlength(codes_));
  Rcpp::IntegerVector out(Rcpp::no_init(n));
  if (!recode(INTEGER(codes_), n, INTEGER(map_), uword(Rf_xlength(map_)),
              out.begin(), thread_count()))
    throw std::invalid_argument("codes must lie within 1..length(map)");
  return out;
}

// ----------------------------------------------------------- model loop --

extern "C" SEXP fit_model(SEXP tissue_label_, SEXP group_label_,
                          SEXP kernel_precision_, SEXP p_, SEXP alpha_,
                          SEXP n_inner_, SEXP n_classes_, SEXP bin_index_,
                          SEXP bin_coords_, SEXP n_bins_, SEXP group_bins_,
                          SEXP bin_volume_, SEXP max_outer_, SEXP tol_,
                          SEXP verbose_, SEXP accelerate_, SEXP start_) {
  const VecView tissue_label(tissue_label_);
  const uword n_items = tissue_label.v.n_elem;
  // Integer bins (zephor()'s own) are read in place, without a double copy
  // here or a converted one in the loop.
  const bool int_bins = TYPEOF(bin_index_) == INTSXP;
  std::unique_ptr<MatView> bin_view;
  uword bin_rows = 0, bin_cols = 0;
  if (int_bins)
    matrix_dims(bin_index_, bin_rows, bin_cols);
  else
    bin_view.reset(new MatView(bin_index_));
  const arma::mat no_bins;
  const arma::mat& bin_index = int_bins ? no_bins : bin_view->m;
  const bool bins_in_place = int_bins && bin_rows == n_items;
  const MatView bin_coords(bin_coords_);
  const uword n_tissues =
      count_distinct(tissue_label.v.memptr(), tissue_label.v.n_elem);
  const int n_inner = as_count(n_inner_);
  const int n_classes = as_count(n_classes_);
  const int n_bins = as_count(n_bins_);
  const int max_outer = as_count(max_outer_);
  const MatView kernel_precision(kernel_precision_);
  // A start from class densities: its memberships are the loop's own
  // memory, written before they are read (p may then be NULL).
  const bool from_densities = !Rf_isNull(start_);
  Rcpp::NumericVector fresh_p;
  SEXP box;
  SEXP p_matrix = loop_memberships(p_, box);
  const bool fresh = from_densities && Rf_isNull(p_matrix);
  if (fresh) {
    require_count("n_classes", n_classes);
    check_mat_size(uword(n_classes), n_items);
    fresh_p = native_array(uword(n_classes), n_items);
    p_matrix = fresh_p;
  }
  const bool in_place = !Rf_isNull(box) || fresh;
  std::unique_ptr<MovedMatrix> moved;
  std::unique_ptr<OwnedMatrix> owned;
  if (in_place)
    moved.reset(new MovedMatrix(p_matrix));
  else
    owned.reset(new OwnedMatrix(p_matrix));
  arma::mat& p_m = in_place ? moved->m : owned->m;
  const VecView alpha(alpha_);
  const VecView group_label(group_label_);
  const VecView group_bins_v(group_bins_);
  const VecView bin_volume_v(bin_volume_);
  const double tol = Rcpp::as<double>(tol_);
  const bool verbose = Rcpp::as<bool>(verbose_);
  const bool accelerate = Rcpp::as<bool>(accelerate_);

  require_count("n_classes", n_classes);
  require_count("n_inner", n_inner);
  require_count("max_outer", max_outer);
  require_count("n_bins", n_bins);
  const uword n_cls = static_cast<uword>(n_classes);
  const std::vector<double> distinct_groups =
      sorted_distinct(group_label.v.memptr(), group_label.v.n_elem);
  const arma::colvec group_values(distinct_groups);
  const uword n_groups = group_values.n_elem;
  if (group_bins_v.v.n_elem != n_groups || bin_volume_v.v.n_elem != n_groups)
    throw std::invalid_argument(
        "group_bins and bin_volume must have one value per feature group");
  std::vector<uword> group_bins(n_groups);
  std::vector<double> bin_volume(n_groups);
  for (uword g = 0; g < n_groups; ++g) {
    const double b = group_bins_v.v[g];
    if (!(b >= 0 && b <= n_bins && b == std::floor(b)))
      throw std::invalid_argument(
          "group_bins must be whole numbers between 0 and n_bins");
    group_bins[g] = static_cast<uword>(b);
    bin_volume[g] = bin_volume_v.v[g];
  }
  check_mat_size(n_cls, n_tissues);
  check_mat_size(n_items, n_cls);
  const double* start_binned = nullptr;
  const double* start_weight = nullptr;
  const double* start_counts = nullptr;
  if (from_densities) {
    const char* bad =
        "start must be NULL or a list of binned (bins x groups x classes), "
        "class_weight (one per class) and counts (classes x tissues), all "
        "doubles";
    if (TYPEOF(start_) != VECSXP || Rf_xlength(start_) != 3) throw std::invalid_argument(bad);
    SEXP binned = VECTOR_ELT(start_, 0), weight = VECTOR_ELT(start_, 1),
         counts = VECTOR_ELT(start_, 2);
    if (TYPEOF(binned) != REALSXP || TYPEOF(weight) != REALSXP ||
        TYPEOF(counts) != REALSXP ||
        Rf_xlength(binned) != R_xlen_t(n_bins) * R_xlen_t(n_groups) * n_classes ||
        Rf_xlength(weight) != n_classes ||
        Rf_xlength(counts) != R_xlen_t(n_classes) * R_xlen_t(n_tissues))
      throw std::invalid_argument(bad);
    start_binned = REAL(binned);
    start_weight = REAL(weight);
    start_counts = REAL(counts);
  }
  {
    const double C = n_cls, T = n_tissues, n = n_items, G = n_groups;
    // p (unless used in place), the likelihoods, two more copies of p when
    // accelerating; the converted bins (unless read in place), every item's
    // tissue numbers and term of the objective.
    require_memory(8 * (6 * C * T +
                        (1 + !in_place + 2 * accelerate) * n * C +
                        5 * max_outer) +
                       4 * n * G * !bins_in_place + 16 * n,
                   "items, classes or tissues");
  }

  arma::mat a(n_cls, n_tissues, arma::fill::zeros);
  arma::cube all_as(n_cls, n_tissues, 1, arma::fill::zeros);
  arma::mat f;  // not written: nothing downstream needs the likelihoods
  arma::cube fs_binned;

  FitInput in{n_items,        n_tissues,    n_cls,
              1,              n_inner,      n_bins,
              tissue_label.v, bin_index,    bin_coords.m,
              kernel_precision.m, alpha.v,  group_values,
              group_label.v};
  if (int_bins) {
    in.bin_int = INTEGER_RO(bin_index_);
    in.bin_rows = bin_rows;
    in.bin_cols = bin_cols;
  }
  // The likelihoods' memory, kept after the loop in an environment of its
  // own: the result's memberships (the same size) are then written where
  // the loop's pages are already mapped instead of into fresh ones.
  Rcpp::NumericVector work = native_array(n_items, n_cls);
  in.lik_buffer = work.begin();
  in.start_binned = start_binned;
  in.start_weight = start_weight;
  in.start_counts = start_counts;
  FitOutput out{p_m, f, a, all_as, fs_binned};
  const LoopSettings settings{max_outer,  tol,        verbose, group_bins,
                              bin_volume, accelerate, false};
  LoopTrace trace;
  // Every argument has been read: the array leaves R's hands (the binding
  // is existing and unlocked, so this neither allocates nor fails).
  if (!Rf_isNull(box)) Rf_defineVar(Rf_install("p"), R_NilValue, box);
  fit_model(in, out, settings, trace);

  const size_t done = size_t(trace.iterations);
  auto first = [done](const std::vector<double>& x) {
    return Rcpp::NumericVector(x.begin(), x.begin() + done);
  };
  const arma::colvec alpha_copy = alpha.v;
  Rcpp::Environment work_box = work_box_of(work);
  return Rcpp::List::create(
      Rcpp::Named("p") = in_place ? moved->r : owned->r,
      Rcpp::Named("work") = work_box,
      Rcpp::Named("alpha") = alpha_copy,
      Rcpp::Named("a") = a, Rcpp::Named("fs_binned") = fs_binned,
      Rcpp::Named("objective") = first(trace.objective),
      Rcpp::Named("prop_change") = first(trace.prop_change),
      Rcpp::Named("criterion") = first(trace.criterion),
      Rcpp::Named("seconds") = first(trace.seconds),
      Rcpp::Named("step") =
          Rcpp::IntegerVector(trace.step.begin(), trace.step.begin() + done),
      Rcpp::Named("iterations") = trace.iterations,
      Rcpp::Named("converged") = trace.converged,
      Rcpp::Named("lost") = trace.lost);
}

// ---------------------------------------------------------- fit stages --
// The stages of an outer iteration for any set of items, with plain inputs
// and outputs: a driver may run accumulate and update on shards of whole
// tissues and add their sums before smoothing. Their arguments are checked
// here, with messages that say what is wrong.

namespace {

[[noreturn]] void refuse(const std::string& message) {
  throw std::invalid_argument(message);
}

bool is_numeric(SEXP x) {
  return (TYPEOF(x) == REALSXP || TYPEOF(x) == INTSXP) && !Rf_isObject(x);
}

// Dimensions of a numeric array of the given rank.
std::vector<uword> numeric_dims(SEXP x, int rank, const char* name) {
  const char* what = rank == 2 ? "matrix" : "array of 3 dimensions";
  SEXP dim = Rf_getAttrib(x, R_DimSymbol);
  if (!is_numeric(x) || Rf_isNull(dim) || Rf_length(dim) != rank)
    refuse(std::string(name) + " must be a numeric " + what);
  std::vector<uword> out(rank);
  for (int k = 0; k < rank; ++k) out[k] = static_cast<uword>(INTEGER(dim)[k]);
  return out;
}

// A numeric vector of n values.
void require_length(SEXP x, uword n, const char* name, const char* what) {
  if (!is_numeric(x) || uword(Rf_xlength(x)) != n)
    refuse(std::string(name) + " must be a numeric vector of " + what);
}

// One whole number from lo to hi.
uword whole_number(SEXP x, const char* name, double lo, double hi) {
  const double v = (is_numeric(x) && Rf_xlength(x) == 1) ? Rf_asReal(x) : NA_REAL;
  if (!(v >= lo && v <= hi && v == std::floor(v))) {
    char buf[160];
    std::snprintf(buf, sizeof buf, "%s must be one whole number from %.0f to %.0f",
                  name, lo, hi);
    refuse(buf);
  }
  return static_cast<uword>(v);
}

constexpr double max_dim = 2147483647.0;

// The items' bins, group-major; every one must name a bin.
// Integer bins are read in place (a shard keeps its bins so, to spare a
// conversion per stage); doubles are truncated into `own`.
const uword* stage_bins(SEXP bin_index_, uword n_bins, Scratch<uword>& own) {
  const char* bad = "bin_index must hold bin numbers from 0 to n_bins - 1";
  if (TYPEOF(bin_index_) == INTSXP) {
    const int* x = INTEGER(bin_index_);
    if (!bins_in_range(x, size_t(Rf_xlength(bin_index_)), n_bins,
                       thread_count(), call_poller()))
      refuse(bad);
    // Non-negative ints have the bits of the same unsigned numbers.
    return reinterpret_cast<const uword*>(x);
  }
  const MatView bin_index(bin_index_);
  own.reset(size_t(bin_index.m.n_rows) * bin_index.m.n_cols);
  if (!convert_bins(bin_index.m, n_bins, own.data(), thread_count(),
                    call_poller()))
    refuse(bad);
  return own.data();
}

// Densities of R's layout (bins x groups x classes) class-minor, as the
// likelihoods and the objective read them.
std::vector<double> class_minor(const double* in, uword B, uword G, uword C) {
  std::vector<double> out(size_t(B) * G * C);
  for (uword c = 0; c < C; ++c)
    for (uword g = 0; g < G; ++g)
      for (uword b = 0; b < B; ++b)
        out[(size_t(g) * B + b) * C + c] = in[b + size_t(B) * (g + size_t(G) * c)];
  return out;
}

SEXP smoother_tag() { return Rf_install("zephor_smoother"); }

void release_smoother(SEXP ptr) {
  delete static_cast<Smoother*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

}  // namespace

// Binned class weights and class weights of a set of items.
extern "C" SEXP stage_accumulate(SEXP bin_index_, SEXP p_, SEXP n_bins_) {
  const std::vector<uword> bd = numeric_dims(bin_index_, 2, "bin_index");
  const std::vector<uword> pd = numeric_dims(p_, 2, "p");
  if (pd[1] != bd[0])
    refuse("p must have a column per item (row of bin_index)");
  if (pd[0] == 0) refuse("p must have a row per class, at least one");
  const uword B = whole_number(n_bins_, "n_bins", 1, max_dim);
  const uword n = bd[0], G = bd[1], C = pd[0];
  check_cube_size(B, G, C);
  require_memory(8.0 * n * G + 16.0 * B * G * C, "items, bins or classes");
  const MatView p(p_);
  Scratch<uword> own;
  const uword* bins = stage_bins(bin_index_, B, own);
  BinnedSums sums;
  sums.prepare(G, B, C, thread_count());
  accumulate(bins, n, p.m, sums, thread_count(), call_poller());
  Rcpp::NumericVector binned = r_array(B, G, C, false);
  sums.to_array(binned.begin());
  return Rcpp::List::create(
      Rcpp::Named("binned") = binned,
      Rcpp::Named("class_weight") =
          Rcpp::NumericVector(sums.class_weight.begin(), sums.class_weight.end()));
}

// The start of the loop from the subsample's start memberships p (classes
// x the items rows, 1-based, of the fit's integer bins): their binned class
// weights and the tissue counts of the first update (classes x tissues),
// from every item's tissue (codes 1..n_tissues).
extern "C" SEXP density_start(SEXP bin_index_, SEXP rows_, SEXP p_,
                              SEXP n_bins_, SEXP tissue_, SEXP n_tissues_) {
  if (TYPEOF(bin_index_) != INTSXP)
    refuse("bin_index must be an integer matrix (the fit's bins)");
  const std::vector<uword> bd = numeric_dims(bin_index_, 2, "bin_index");
  const std::vector<uword> pd = numeric_dims(p_, 2, "p");
  const uword n = bd[0], G = bd[1], K = pd[0], m = pd[1];
  if (K == 0) refuse("p must have a row per class, at least one");
  if (TYPEOF(rows_) != INTSXP || uword(Rf_xlength(rows_)) != m || m == 0)
    refuse("rows must be integer item numbers, one per column of p");
  const int* r = INTEGER(rows_);
  std::vector<uword> rows(m);
  for (uword i = 0; i < m; ++i) {
    if (r[i] == NA_INTEGER || r[i] < 1 || uword(r[i]) > n)
      refuse("rows must be item numbers within the rows of bin_index");
    rows[i] = uword(r[i] - 1);
  }
  const uword B = whole_number(n_bins_, "n_bins", 1, max_dim);
  const uword T = whole_number(n_tissues_, "n_tissues", 1, max_dim);
  if (TYPEOF(tissue_) != INTSXP || uword(Rf_xlength(tissue_)) != n)
    refuse("tissue must be integer codes, one per row of bin_index");
  const int* tissue = INTEGER(tissue_);
  // Every tissue's items, counted as the codes are checked where tissues
  // are few (their tallies are small); otherwise once the memory is known
  // to be there.
  const bool few = T <= tissue_tally_max;
  std::vector<double> items(few ? T : 0);
  if (few ? !tissue_items(tissue, n, T, items.data(), thread_count())
          : !codes_within(tissue, n, T, thread_count()))
    refuse("tissue must hold codes from 1 to n_tissues");
  check_cube_size(B, G, K);
  check_mat_size(K, T);
  // The counts, the subsample's sums by tissue, and the tissue tallies.
  require_memory(4.0 * m * (G + 1) + 16.0 * B * G * K + 16.0 * K * T +
                     8.0 * (few ? 2.0 * T : 4.0 * T),
                 "items, bins, classes or tissues");
  if (!few) {
    items.resize(T);
    tissue_items(tissue, n, T, items.data(), 1);
  }
  const MatView p(p_);
  Scratch<uword> bins;
  bins.reset(size_t(m) * G);
  std::vector<uword> ts(m);
  if (!gather_bins(INTEGER(bin_index_), n, G, rows.data(), m, B, bins.data(),
                   tissue, ts.data(), thread_count()))
    refuse("bin_index must hold bin numbers from 0 to n_bins - 1");
  BinnedSums sums;
  sums.prepare(G, B, K, thread_count());
  accumulate(bins.data(), m, p.m, sums, thread_count(), call_poller());
  Rcpp::NumericVector binned = r_array(B, G, K, false);
  sums.to_array(binned.begin());
  Rcpp::NumericMatrix counts(K, T);
  start_counts(p.m.memptr(), K, ts.data(), m, T, items.data(), counts.begin(),
               thread_count());
  return Rcpp::List::create(
      Rcpp::Named("binned") = binned,
      Rcpp::Named("class_weight") =
          Rcpp::NumericVector(sums.class_weight.begin(), sums.class_weight.end()),
      Rcpp::Named("counts") = counts);
}

// The kernel of every feature group, for densities().
extern "C" SEXP stage_smoother(SEXP group_label_, SEXP kernel_precision_,
                              SEXP bin_coords_, SEXP n_bins_) {
  if (!is_numeric(group_label_) || Rf_xlength(group_label_) == 0)
    refuse("group_label must be a numeric vector, one label per feature");
  const uword F = Rf_xlength(group_label_);
  const std::vector<uword> kd =
      numeric_dims(kernel_precision_, 2, "kernel_precision");
  if (kd[0] != F || kd[1] != F)
    refuse("kernel_precision must have a row and a column per feature");
  const uword B = whole_number(n_bins_, "n_bins", 1, max_dim);
  const std::vector<uword> cd = numeric_dims(bin_coords_, 2, "bin_coords");
  if (cd[0] != B || cd[1] != F)
    refuse("bin_coords must have n_bins rows and a column per feature");
  const VecView group_label(group_label_);
  for (uword f = 0; f < F; ++f)
    if (!std::isfinite(group_label.v[f]))
      refuse("group_label must hold finite numbers");
  const MatView kernel_precision(kernel_precision_);
  const MatView bin_coords(bin_coords_);
  const std::vector<double> distinct =
      sorted_distinct(group_label.v.memptr(), F);
  const arma::colvec values(distinct);
  std::unique_ptr<Smoother> smoother(new Smoother);
  smoother->prepare(group_features(group_label.v, values), kernel_precision.m,
                    bin_coords.m, B, thread_count(), call_poller());
  Rcpp::Shield<SEXP> ptr(
      R_MakeExternalPtr(smoother.get(), smoother_tag(), R_NilValue));
  smoother.release();
  R_RegisterCFinalizerEx(ptr, release_smoother, TRUE);
  return ptr;
}

// Summed binned class weights smoothed and normalised into class densities.
extern "C" SEXP stage_densities(SEXP smoother_, SEXP binned_, SEXP class_weight_) {
  if (TYPEOF(smoother_) != EXTPTRSXP || R_ExternalPtrTag(smoother_) != smoother_tag() ||
      R_ExternalPtrAddr(smoother_) == nullptr)
    refuse("smoother must come from ZEPHOR_smoother in this session (it does "
           "not survive saving or sending to another process)");
  Smoother& smoother = *static_cast<Smoother*>(R_ExternalPtrAddr(smoother_));
  const uword B = smoother.bins(), G = smoother.groups();
  const std::vector<uword> d = numeric_dims(binned_, 3, "binned");
  if (d[0] != B || d[1] != G || d[2] == 0)
    refuse("binned must be bins x groups x classes, with the smoother's bins "
           "and groups");
  const uword C = d[2];
  require_length(class_weight_, C, "class_weight", "one weight per class");
  require_memory(24.0 * B * G * C, "bins, groups or classes");
  const CubeView binned(binned_);
  const VecView class_weight(class_weight_);
  BinnedSums sums;
  sums.prepare(G, B, C, thread_count());
  sums.from_array(binned.c.memptr());
  std::copy(class_weight.v.begin(), class_weight.v.end(), sums.class_weight.begin());
  std::vector<double> density(size_t(G) * B * C);
  Rcpp::NumericVector out = r_array(B, G, C, false);
  smoother.smooth(sums, density.data(), out.begin(), thread_count(),
                  call_poller());
  return out;
}

// Likelihoods, n_inner membership updates and the objective's part of a set
// of items that holds its tissues whole.
extern "C" SEXP stage_update(SEXP bin_index_, SEXP tissue_, SEXP n_tissues_,
                             SEXP p_, SEXP alpha_, SEXP n_inner_,
                             SEXP densities_, SEXP group_bins_,
                             SEXP bin_volume_, SEXP a_previous_) {
  const std::vector<uword> bd = numeric_dims(bin_index_, 2, "bin_index");
  const uword n = bd[0], G = bd[1];
  const std::vector<uword> dd = numeric_dims(densities_, 3, "densities");
  if (dd[1] != G || dd[0] == 0 || dd[2] == 0)
    refuse("densities must be bins x groups x classes, a group per column of "
           "bin_index");
  const uword B = dd[0], C = dd[2];
  const std::vector<uword> pd = numeric_dims(p_, 2, "p");
  if (pd[0] != C || pd[1] != n)
    refuse("p must have a row per class of densities and a column per item");
  const uword T = whole_number(n_tissues_, "n_tissues", 1, max_dim);
  require_length(tissue_, n, "tissue", "one tissue number per item");
  require_length(alpha_, C, "alpha", "one value per class");
  const uword n_inner = whole_number(n_inner_, "n_inner", 1, max_dim);
  require_length(group_bins_, G, "group_bins", "one count per group");
  require_length(bin_volume_, G, "bin_volume", "one volume per group");
  if (!Rf_isNull(a_previous_)) {
    const std::vector<uword> ad = numeric_dims(a_previous_, 2, "a_previous");
    if (ad[0] != C || ad[1] != T)
      refuse("a_previous must be NULL or classes x tissues");
  }
  // a, its sums and the previous a: classes x tissues each.
  check_mat_size(C, T);
  require_memory(8.0 * n * (2 * C + G + 2) + 24.0 * B * G * C + 24.0 * C * T,
                 "items, classes or tissues");

  const VecView tissue(tissue_);
  arma::colvec tissue_label(n);
  for (uword i = 0; i < n; ++i) {
    const double k = tissue.v[i];
    if (!(k >= 1 && k <= double(T) && k == std::floor(k)))
      refuse("tissue must hold whole numbers from 1 to n_tissues");
    tissue_label[i] = k - 1;
  }
  const VecView alpha(alpha_);
  const VecView gb(group_bins_);
  const VecView bv(bin_volume_);
  std::vector<uword> group_bins(G);
  std::vector<double> bin_volume(bv.v.begin(), bv.v.end());
  for (uword g = 0; g < G; ++g) {
    const double b = gb.v[g];
    if (!(b >= 0 && b <= double(B) && b == std::floor(b)))
      refuse("group_bins must be whole numbers from 0 to the bins of densities");
    group_bins[g] = static_cast<uword>(b);
  }
  Scratch<uword> own;
  const uword* bins = stage_bins(bin_index_, B, own);
  const CubeView dens_r(densities_);
  const std::vector<double> density = class_minor(dens_r.c.memptr(), B, G, C);
  OwnedMatrix p(p_);

  std::unique_ptr<MatView> before;
  if (!Rf_isNull(a_previous_)) before.reset(new MatView(a_previous_));
  const SetInput in{n,           G,          B,           C,
                    T,           int(n_inner), bins,        density.data(),
                    tissue_label, alpha.v,   group_bins,  bin_volume,
                    before ? &before->m : nullptr};
  arma::mat a;
  const SetUpdate up = update_set(in, p.m, a, thread_count(), call_poller());
  const double objective = up.objective, prop_change = up.prop_change;
  const bool lost = up.lost;
  return Rcpp::List::create(
      Rcpp::Named("p") = p.r, Rcpp::Named("a") = a,
      Rcpp::Named("objective") = objective,
      Rcpp::Named("prop_change") = prop_change, Rcpp::Named("lost") = lost);
}

// ------------------------------------------------------ shard workspace --
// A shard's native state behind an external pointer, made once per fit
// where the shard lives (shard.h). Its bins are read in place from the
// integer matrix that the pointer keeps alive; its memberships stay inside
// until they are asked for.

namespace {

SEXP workspace_tag() { return Rf_install("zephor_shard_workspace"); }

void release_workspace(SEXP ptr) {
  delete static_cast<ShardWorkspace*>(R_ExternalPtrAddr(ptr));
  R_ClearExternalPtr(ptr);
}

ShardWorkspace& workspace_of(SEXP x) {
  if (TYPEOF(x) != EXTPTRSXP || R_ExternalPtrTag(x) != workspace_tag() ||
      R_ExternalPtrAddr(x) == nullptr)
    refuse("workspace must come from ZEPHOR_shard_workspace in this process "
           "(it does not survive saving or sending to another process)");
  return *static_cast<ShardWorkspace*>(R_ExternalPtrAddr(x));
}

// The bins as an integer matrix of bin numbers below n_bins: the argument
// itself when it is one, else its whole numbers in a new one.
SEXP integer_bins(SEXP bin_index_, uword n_bins) {
  const char* bad = "bin_index must hold bin numbers from 0 to n_bins - 1";
  if (TYPEOF(bin_index_) == INTSXP) {
    if (!bins_in_range(INTEGER(bin_index_), size_t(Rf_xlength(bin_index_)),
                       n_bins, thread_count(), call_poller()))
      refuse(bad);
    return bin_index_;
  }
  const R_xlen_t len = Rf_xlength(bin_index_);
  const double* x = REAL(bin_index_);
  for (R_xlen_t e = 0; e < len; ++e)
    if (!(x[e] >= 0 && x[e] < double(n_bins))) refuse(bad);
  Rcpp::Shield<SEXP> out(Rcpp::unwindProtect(
      [len] { return Rf_allocVector(INTSXP, len); }));
  int* to = INTEGER(out);
  for (R_xlen_t e = 0; e < len; ++e) to[e] = int(x[e]);
  Rf_setAttrib(out, R_DimSymbol, Rf_getAttrib(bin_index_, R_DimSymbol));
  return out;
}

// A copy of the workspace's Dirichlet parameters; NULL before its first
// update.
SEXP dirichlet_of(const ShardWorkspace& ws) {
  if (!ws.updated()) return R_NilValue;
  const arma::mat& a = ws.dirichlet();
  Rcpp::NumericMatrix out(a.n_rows, a.n_cols);
  std::copy(a.begin(), a.end(), out.begin());
  return out;
}

}  // namespace

// The workspace of a shard that holds its tissues whole, with its start
// memberships and what stays fixed during the fit.
extern "C" SEXP shard_workspace(SEXP bin_index_, SEXP tissue_,
                                SEXP n_tissues_, SEXP p_, SEXP alpha_,
                                SEXP n_inner_, SEXP n_bins_,
                                SEXP group_bins_, SEXP bin_volume_) {
  const std::vector<uword> bd = numeric_dims(bin_index_, 2, "bin_index");
  const uword n = bd[0], G = bd[1];
  const std::vector<uword> pd = numeric_dims(p_, 2, "p");
  if (pd[1] != n) refuse("p must have a column per item (row of bin_index)");
  if (pd[0] == 0) refuse("p must have a row per class, at least one");
  const uword C = pd[0];
  const uword T = whole_number(n_tissues_, "n_tissues", 1, max_dim);
  require_length(tissue_, n, "tissue", "one tissue number per item");
  require_length(alpha_, C, "alpha", "one value per class");
  const uword n_inner = whole_number(n_inner_, "n_inner", 1, max_dim);
  const uword B = whole_number(n_bins_, "n_bins", 1, max_dim);
  require_length(group_bins_, G, "group_bins", "one count per group");
  require_length(bin_volume_, G, "bin_volume", "one volume per group");
  check_cube_size(B, G, C);
  check_mat_size(C, T);
  // The memberships, the likelihoods, every item's tissue, its term of
  // the objective and the tissue structure (a and its sums, classes x
  // tissues, kept twice); the sums and densities.
  require_memory(8.0 * n * (2 * C + 5) + 40.0 * B * G * C + 32.0 * C * T,
                 "items, classes or tissues");

  const VecView tissue(tissue_);
  std::vector<double> tissue0(n);
  for (uword i = 0; i < n; ++i) {
    const double k = tissue.v[i];
    if (!(k >= 1 && k <= double(T) && k == std::floor(k)))
      refuse("tissue must hold whole numbers from 1 to n_tissues");
    tissue0[i] = k - 1;
  }
  const VecView gb(group_bins_);
  const VecView bv(bin_volume_);
  ShardLayout layout{n, G, B, C, T, int(n_inner), std::vector<uword>(G),
                     std::vector<double>(bv.v.begin(), bv.v.end()),
                     VecView(alpha_).v};
  for (uword g = 0; g < G; ++g) {
    const double b = gb.v[g];
    if (!(b >= 0 && b <= double(B) && b == std::floor(b)))
      refuse("group_bins must be whole numbers from 0 to n_bins");
    layout.group_bins[g] = static_cast<uword>(b);
  }
  Rcpp::Shield<SEXP> bins(integer_bins(bin_index_, B));
  // Only the group's own bins are exchanged with the driver.
  for (uword g = 0; g < G; ++g)
    if (!bins_in_range(INTEGER(bins) + size_t(g) * n, n, layout.group_bins[g],
                       thread_count(), call_poller()))
      refuse("bin_index must hold bin numbers below the bins of their group "
             "(group_bins)");
  const MatView p(p_);
  // Non-negative ints have the bits of the same unsigned numbers.
  std::unique_ptr<ShardWorkspace> ws(new ShardWorkspace(
      std::move(layout), reinterpret_cast<const uword*>(INTEGER(bins)),
      tissue0, p.m.memptr(), thread_count()));
  Rcpp::Shield<SEXP> ptr(R_MakeExternalPtr(ws.get(), workspace_tag(), bins));
  ws.release();
  R_RegisterCFinalizerEx(ptr, release_workspace, TRUE);
  return ptr;
}

// Only the bins of every group's own grid are sent between a shard and
// the driver: the other bins of the bins x groups x classes arrays hold
// no items. The live cells, in R's order: class after class, group after
// group, its own bins.
namespace {
uword live_cells(const ShardLayout& s) {
  uword per_class = 0;
  for (uword b : s.group_bins) per_class += b;
  return per_class * s.n_classes;
}
}  // namespace

// The shard's binned class weights (at the live cells) and class weights.
extern "C" SEXP shard_accumulate(SEXP workspace_) {
  ShardWorkspace& ws = workspace_of(workspace_);
  const ShardLayout& s = ws.layout();
  const uword B = s.n_bins, G = s.n_groups, C = s.n_classes;
  std::vector<double> full(size_t(B) * G * C);
  Rcpp::NumericVector weight(Rcpp::no_init(C));
  ws.accumulate(full.data(), weight.begin(), call_poller());
  Rcpp::NumericVector binned(Rcpp::no_init(live_cells(s)));
  double* to = binned.begin();
  for (uword c = 0; c < C; ++c)
    for (uword g = 0; g < G; ++g)
      to = std::copy_n(full.data() + size_t(B) * (g + size_t(G) * c),
                       s.group_bins[g], to);
  return Rcpp::List::create(Rcpp::Named("binned") = binned,
                            Rcpp::Named("class_weight") = weight);
}

// Given the densities of all shards at the live cells: the shard's updates
// and its part of the objective and of the criterion.
extern "C" SEXP shard_update(SEXP workspace_, SEXP densities_, SEXP first_) {
  ShardWorkspace& ws = workspace_of(workspace_);
  const ShardLayout& s = ws.layout();
  const uword B = s.n_bins, G = s.n_groups, C = s.n_classes;
  require_length(densities_, live_cells(s), "densities",
                 "the densities at the bins of every group's grid");
  if (TYPEOF(first_) != LGLSXP || Rf_xlength(first_) != 1 ||
      LOGICAL(first_)[0] == NA_LOGICAL)
    refuse("first must be TRUE or FALSE");
  const VecView dens(densities_);
  // Class-minor, as the likelihoods and the objective read them; no item
  // lies in the other bins.
  std::vector<double> density(size_t(G) * B * C, 0.0);
  const double* from = dens.v.memptr();
  for (uword c = 0; c < C; ++c)
    for (uword g = 0; g < G; ++g)
      for (uword b = 0; b < s.group_bins[g]; ++b)
        density[(size_t(g) * B + b) * C + c] = *from++;
  const ShardUpdate up =
      ws.update(density.data(), LOGICAL(first_)[0] != 0, call_poller());
  const double objective = up.objective, prop_change = up.prop_change;
  const bool lost = up.lost;
  return Rcpp::List::create(Rcpp::Named("objective") = objective,
                            Rcpp::Named("prop_change") = prop_change,
                            Rcpp::Named("lost") = lost);
}

// Copies of the shard's memberships (classes x items), of its Dirichlet
// parameters (classes x its tissues; NULL before its first update) and the
// items (from 1) whose memberships hold a NaN.
extern "C" SEXP shard_memberships(SEXP workspace_) {
  ShardWorkspace& ws = workspace_of(workspace_);
  const arma::mat& p = ws.memberships();
  Rcpp::NumericVector out = r_array(p.n_rows, p.n_cols, false);
  spread_fill(p.memptr(), out.begin(), p.n_elem, thread_count());
  const std::vector<uword> lost = ws.lost_items();
  Rcpp::IntegerVector lost_r(lost.size());
  for (size_t j = 0; j < lost.size(); ++j) lost_r[j] = int(lost[j]) + 1;
  return Rcpp::List::create(Rcpp::Named("p") = out,
                            Rcpp::Named("a") = dirichlet_of(ws),
                            Rcpp::Named("lost") = lost_r);
}

// What a fit whose memberships stay in the shard reports of them: its
// Dirichlet parameters (NULL before its first update), per tissue
// (classes x tissues) the summed memberships and the items of every
// most likely class, and every class's summed memberships.
extern "C" SEXP shard_tally(SEXP workspace_) {
  const ShardWorkspace& ws = workspace_of(workspace_);
  const ShardLayout& s = ws.layout();
  Rcpp::NumericMatrix sums(s.n_classes, s.n_tissues);
  Rcpp::NumericMatrix counts(s.n_classes, s.n_tissues);
  Rcpp::NumericVector weight(s.n_classes);
  ws.tally(sums.begin(), counts.begin(), weight.begin());
  return Rcpp::List::create(Rcpp::Named("a") = dirichlet_of(ws),
                            Rcpp::Named("sums") = sums,
                            Rcpp::Named("counts") = counts,
                            Rcpp::Named("weight") = weight);
}

// The shard's part of the degrees of freedom of the densities (see
// ZEPHOR_smoother_shares), from its memberships.
extern "C" SEXP shard_shares(SEXP workspace_, SEXP density_, SEXP peak_,
                             SEXP weight_) {
  const ShardWorkspace& ws = workspace_of(workspace_);
  const ShardLayout& s = ws.layout();
  const std::vector<uword> dd = numeric_dims(density_, 3, "density");
  if (dd[0] != s.n_bins || dd[1] != s.n_groups || dd[2] != s.n_classes)
    refuse("density must be bins x groups x classes of the shard's grid "
           "and classes");
  const CubeView density(density_);
  const Rcpp::NumericVector peak = doubles_of(peak_, s.n_groups, "peak");
  const Rcpp::NumericVector weight = doubles_of(weight_, s.n_classes, "weight");
  Rcpp::NumericMatrix out(s.n_groups, s.n_classes);
  ws.shares(density.c.memptr(), peak.begin(), weight.begin(), out.begin());
  return out;
}

// ----------------------------------------------------------- newtissue --

extern "C" SEXP newtissue(SEXP tissue_label_, SEXP group_label_,
                          SEXP n_classes_, SEXP bin_index_,
                          SEXP smoothed_density_, SEXP alpha_, SEXP n_iter_) {
  const MatView bin_index(bin_index_);
  const uword n_items = bin_index.n_rows;
  const int n_iter = as_count(n_iter_);
  const VecView tissue_label(tissue_label_);
  const uword n_tissues =
      count_distinct(tissue_label.v.memptr(), tissue_label.v.n_elem);
  const uword n_cls = class_count(n_classes_, n_items);
  const uword n_groups = group_count(group_label_, n_items, n_cls);
  const CubeView smoothed_density(smoothed_density_, n_cls);
  const VecView alpha(alpha_);
  check_mat_size(n_cls, n_tissues);  // a, tissue_count
  require_memory(8.0 * n_items * n_cls * (n_groups + 2) +
                     4.0 * n_items * (n_groups + 2) + 24.0 * n_cls * n_tissues,
                 "items (rows of bin_index), classes or feature groups");

  // Memberships are written in full by the first iteration.
  ItemResults out(n_items, n_groups, n_cls, n_iter <= 0);
  arma::mat a(n_cls, n_tissues, arma::fill::zeros);
  arma::mat tissue_count(n_cls, n_tissues, arma::fill::zeros);

  lookup_densities(bin_index.m, smoothed_density.c, n_groups, n_cls, out.fs,
                   out.f);
  const NewTissueInput in{n_tissues, n_cls, n_iter, tissue_label.v, alpha.v};
  newtissue_iterate(in, out.f, out.p, a, tissue_count);

  return Rcpp::List::create(
      Rcpp::Named("p") = out.p_r, Rcpp::Named("f") = out.f_r,
      Rcpp::Named("fs") = out.fs_r, Rcpp::Named("a") = a);
}

// ------------------------------------------------------- predictlogsum --

extern "C" SEXP predictlogsum(SEXP tissue_label_, SEXP group_label_,
                              SEXP n_classes_, SEXP bin_index_,
                              SEXP smoothed_density_, SEXP a_) {
  const MatView bin_index(bin_index_);
  const uword n_items = bin_index.n_rows;
  const VecView tissue_label(tissue_label_);
  const uword n_cls = class_count(n_classes_, n_items);
  const uword n_groups = group_count(group_label_, n_items, n_cls);
  const CubeView smoothed_density(smoothed_density_, n_cls);
  const MatView a(a_);
  require_memory(8.0 * n_items * n_cls * (n_groups + 2) +
                     4.0 * n_items * (n_groups + 1) + 16.0 * a.m.n_elem,
                 "items (rows of bin_index), classes or feature groups");

  ItemResults out(n_items, n_groups, n_cls, false);
  lookup_densities(bin_index.m, smoothed_density.c, n_groups, n_cls, out.fs,
                   out.f);
  predict_memberships(tissue_label.v, a.m, n_cls, out.f, out.p);

  const arma::mat a_copy = a.m;
  return Rcpp::List::create(
      Rcpp::Named("p") = out.p_r, Rcpp::Named("f") = out.f_r,
      Rcpp::Named("fs") = out.fs_r, Rcpp::Named("a") = a_copy);
}

// ------------------------------------------------------------- passcube --

extern "C" SEXP passcube(SEXP x) {
  const CubeView cube(x, 0);
  Rcpp::NumericVector out =
      r_array(cube.dims[0], cube.dims[1], cube.dims[2], false);
  std::copy(cube.data.begin(), cube.data.end(), out.begin());
  return Rcpp::List::create(Rcpp::Named("cube") = out);
}

// --------------------------------------------------------------- frames --
namespace {

// Holds a body's result between the body and the return to R. Declared
// before the random-number scope, so the scope is left first and the
// result released last. On R's protection stack, which counts no reference:
// the precious list would leave one behind for good, and a fresh result
// (a start that the model loop may then update in place) would look shared.
struct ResultHolder {
  SEXP value = R_NilValue;
  void hold(SEXP x) {
    if (Rf_isNull(x)) return;
    Rf_protect(x);
    value = x;
  }
  ~ResultHolder() {
    if (!Rf_isNull(value)) Rf_unprotect(1);
  }
};

// The call of the R function that invoked the routine, or NULL at top
// level: the last call on R's stack below the evaluation that asks for it.
SEXP invoking_call() {
  Rcpp::Shield<SEXP> ask(Rf_lang2(Rf_install("quote"),
                                  Rf_lang1(Rf_install("sys.calls"))));
  Rcpp::Shield<SEXP> expr(Rf_lang3(Rf_install("eval"), ask, R_GlobalEnv));
  Rcpp::Shield<SEXP> calls(Rf_eval(expr, R_BaseEnv));
  SEXP last = R_NilValue;
  for (SEXP cur = calls; cur != R_NilValue; cur = CDR(cur))
    if (!R_compute_identical(CAR(cur), expr, 16)) last = CAR(cur);
  return last;
}

// R error condition of class c(<exception type>, "C++Error", "error",
// "condition") with fields message, call and cppstack.
template <typename Exception>
SEXP error_condition(const Exception& ex, bool include_call,
                     const char* type = nullptr) {
  Rcpp::Shelter<SEXP> shelter;
  SEXP call = R_NilValue, cppstack = R_NilValue;
  if (include_call) {
    call = shelter(invoking_call());
    cppstack = shelter(rcpp_get_stack_trace());
  }
  SEXP classes = shelter(get_exception_classes(
      type != nullptr ? std::string(type) : demangle(typeid(ex).name())));
  SEXP condition = shelter(make_condition(ex.what(), call, cppstack, classes));
  rcpp_set_stack_trace(R_NilValue);
  return condition;
}

// Runs a body inside Rcpp's random-number scope, keeps its result alive
// until R has it, and turns every exception into an R condition (an
// interrupt into R's interrupt). The condition is signalled, and a jump
// that left R's code inside the body (its interrupt check, an allocation)
// resumed, only after the body's storage has been released by unwinding.
template <typename Body>
SEXP frame(Body body) {
  int outcome = 0;
  SEXP condition = R_NilValue;
  try {
    take_thread_count();
    ResultHolder holder;
    {
      Rcpp::RNGScope rng_scope;
      holder.hold(body());
    }
    return holder.value;
  } catch (Rcpp::internal::InterruptedException&) {
    outcome = 1;
  } catch (MemoryShortage& ex) {
    // A failed allocation, told in advance: the class of one.
    outcome = 2;
    condition = Rf_protect(error_condition(ex, true, "std::bad_alloc"));
  } catch (Rcpp::LongjumpException& ex) {
    outcome = 3;
    condition = ex.token;
  } catch (Rcpp::exception& ex) {
    outcome = 2;
    ex.copy_stack_trace_to_r();
    condition = Rf_protect(error_condition(ex, ex.include_call()));
  } catch (std::exception& ex) {
    outcome = 2;
    condition = Rf_protect(error_condition(ex, true));
  } catch (...) {
    outcome = 2;
    condition =
        Rf_protect(string_to_try_error("c++ exception (unknown reason)"));
  }
  if (outcome == 1) {
    Rf_onintr();
    return R_NilValue;
  }
  if (outcome == 3) Rcpp::internal::resumeJump(condition);
  // stop() is looked up from base, so a user's own "stop" cannot take over.
  Rf_protect(condition = Rf_lang2(Rf_install("stop"), condition));
  Rf_eval(condition, R_BaseEnv);
  Rf_unprotect(2);
  return R_NilValue;
}

}  // namespace

extern "C" {

SEXP ZEPHOR_ebmme_cpp_binned(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5,
                             SEXP a6, SEXP a7, SEXP a8, SEXP a9, SEXP a10,
                             SEXP a11, SEXP a12) {
  return frame([&] {
    return ebmme_cpp_binned(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12);
  });
}

SEXP ZEPHOR_newtissue(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5, SEXP a6,
                      SEXP a7) {
  return frame([&] { return newtissue(a1, a2, a3, a4, a5, a6, a7); });
}

SEXP ZEPHOR_predictlogsum(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5,
                          SEXP a6) {
  return frame([&] { return predictlogsum(a1, a2, a3, a4, a5, a6); });
}

SEXP ZEPHOR_fit_model(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5, SEXP a6,
                      SEXP a7, SEXP a8, SEXP a9, SEXP a10, SEXP a11, SEXP a12,
                      SEXP a13, SEXP a14, SEXP a15, SEXP a16, SEXP a17) {
  return frame([&] {
    return fit_model(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12, a13,
                     a14, a15, a16, a17);
  });
}

SEXP ZEPHOR_accumulate(SEXP a1, SEXP a2, SEXP a3) {
  return frame([&] { return stage_accumulate(a1, a2, a3); });
}

SEXP ZEPHOR_density_start(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5,
                          SEXP a6) {
  return frame([&] { return density_start(a1, a2, a3, a4, a5, a6); });
}

SEXP ZEPHOR_smoother(SEXP a1, SEXP a2, SEXP a3, SEXP a4) {
  return frame([&] { return stage_smoother(a1, a2, a3, a4); });
}

SEXP ZEPHOR_densities(SEXP a1, SEXP a2, SEXP a3) {
  return frame([&] { return stage_densities(a1, a2, a3); });
}

SEXP ZEPHOR_update(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5, SEXP a6,
                   SEXP a7, SEXP a8, SEXP a9, SEXP a10) {
  return frame([&] {
    return stage_update(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10);
  });
}

SEXP ZEPHOR_bin_items(SEXP a1, SEXP a2, SEXP a3) {
  return frame([&] { return bin_items(a1, a2, a3); });
}

SEXP ZEPHOR_column_ranges(SEXP a1) {
  return frame([&] { return column_ranges(a1); });
}

SEXP ZEPHOR_standardise(SEXP a1, SEXP a2, SEXP a3) {
  return frame([&] { return standardise_items(a1, a2, a3); });
}

SEXP ZEPHOR_bin_standardised(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5) {
  return frame([&] { return bin_standardised(a1, a2, a3, a4, a5); });
}

SEXP ZEPHOR_mixture_em(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5, SEXP a6,
                       SEXP a7, SEXP a8) {
  return frame([&] { return mixture_em(a1, a2, a3, a4, a5, a6, a7, a8); });
}

SEXP ZEPHOR_mixture_start(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5,
                          SEXP a6, SEXP a7, SEXP a8) {
  return frame([&] { return mixture_start(a1, a2, a3, a4, a5, a6, a7, a8); });
}

SEXP ZEPHOR_smoother_shares(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5) {
  return frame([&] { return smoother_shares(a1, a2, a3, a4, a5); });
}

SEXP ZEPHOR_rotate(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5) {
  return frame([&] { return rotate_items(a1, a2, a3, a4, a5); });
}

SEXP ZEPHOR_rotated_ranges(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5) {
  return frame([&] { return rotated_ranges(a1, a2, a3, a4, a5); });
}

SEXP ZEPHOR_bin_rotated(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5, SEXP a6,
                        SEXP a7, SEXP a8, SEXP a9) {
  return frame([&] { return bin_rotated(a1, a2, a3, a4, a5, a6, a7, a8, a9); });
}

SEXP ZEPHOR_order_stats(SEXP a1, SEXP a2) {
  return frame([&] { return order_stats(a1, a2); });
}

SEXP ZEPHOR_memberships(SEXP a1) {
  return frame([&] { return memberships_classes(a1); });
}

SEXP ZEPHOR_result(SEXP a1, SEXP a2, SEXP a3) {
  return frame([&] { return result_sums(a1, a2, a3, R_NilValue); });
}

SEXP ZEPHOR_result_into(SEXP a1, SEXP a2, SEXP a3, SEXP a4) {
  return frame([&] { return result_sums(a1, a2, a3, a4); });
}

SEXP ZEPHOR_free_work(SEXP a1) {
  return frame([&] { return free_work(a1); });
}

SEXP ZEPHOR_tissue_codes(SEXP a1) {
  return frame([&] { return tissue_codes(a1); });
}

SEXP ZEPHOR_string_codes(SEXP a1) {
  return frame([&] { return string_codes(a1); });
}

SEXP ZEPHOR_item_classes(SEXP a1, SEXP a2) {
  return frame([&] { return item_classes(a1, a2); });
}

SEXP ZEPHOR_kmeans(SEXP a1, SEXP a2, SEXP a3, SEXP a4) {
  return frame([&] { return kmeans_runs(a1, a2, a3, a4); });
}

SEXP ZEPHOR_mixture_trials(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5,
                           SEXP a6, SEXP a7, SEXP a8, SEXP a9, SEXP a10,
                           SEXP a11, SEXP a12, SEXP a13) {
  return frame([&] {
    return mixture_trials(a1, a2, a3, a4, a5, a6, a7, a8, a9, a10, a11, a12,
                          a13);
  });
}

SEXP ZEPHOR_unique_rows(SEXP a1) {
  return frame([&] { return unique_rows(a1); });
}

SEXP ZEPHOR_rows(SEXP a1, SEXP a2) {
  return frame([&] { return rows_of(a1, a2); });
}

SEXP ZEPHOR_column_sds(SEXP a1) {
  return frame([&] { return column_sds(a1); });
}

SEXP ZEPHOR_sample_rows(SEXP a1, SEXP a2) {
  return frame([&] { return sample_rows(a1, a2); });
}
SEXP ZEPHOR_ranges_and_rows(SEXP a1, SEXP a2) {
  return frame([&] { return ranges_and_rows(a1, a2); });
}

SEXP ZEPHOR_covariances(SEXP a1, SEXP a2) {
  return frame([&] { return column_covariances(a1, a2); });
}

SEXP ZEPHOR_tissue_labels(SEXP a1) {
  return frame([&] { return tissue_labels(a1); });
}

SEXP ZEPHOR_recode(SEXP a1, SEXP a2) {
  return frame([&] { return recode_labels(a1, a2); });
}

SEXP ZEPHOR_class_residuals(SEXP a1, SEXP a2) {
  return frame([&] { return class_residuals(a1, a2); });
}

SEXP ZEPHOR_class_correlations(SEXP a1, SEXP a2) {
  return frame([&] { return class_correlations(a1, a2); });
}

SEXP ZEPHOR_class_memberships(SEXP a1, SEXP a2) {
  return frame([&] { return class_memberships(a1, a2); });
}

// The shard workspace.
SEXP ZEPHOR_shard_workspace(SEXP a1, SEXP a2, SEXP a3, SEXP a4, SEXP a5,
                            SEXP a6, SEXP a7, SEXP a8, SEXP a9) {
  return frame([&] {
    return shard_workspace(a1, a2, a3, a4, a5, a6, a7, a8, a9);
  });
}

SEXP ZEPHOR_shard_accumulate(SEXP a1) {
  return frame([&] { return shard_accumulate(a1); });
}

SEXP ZEPHOR_shard_update(SEXP a1, SEXP a2, SEXP a3) {
  return frame([&] { return shard_update(a1, a2, a3); });
}

SEXP ZEPHOR_shard_memberships(SEXP a1) {
  return frame([&] { return shard_memberships(a1); });
}

SEXP ZEPHOR_shard_tally(SEXP a1) {
  return frame([&] { return shard_tally(a1); });
}

SEXP ZEPHOR_shard_shares(SEXP a1, SEXP a2, SEXP a3, SEXP a4) {
  return frame([&] { return shard_shares(a1, a2, a3, a4); });
}

static const R_CallMethodDef call_methods[] = {
    {"ZEPHOR_ebmme_cpp_binned", (DL_FUNC)&ZEPHOR_ebmme_cpp_binned, 12},
    {"ZEPHOR_newtissue", (DL_FUNC)&ZEPHOR_newtissue, 7},
    {"ZEPHOR_predictlogsum", (DL_FUNC)&ZEPHOR_predictlogsum, 6},
    {"ZEPHOR_fit_model", (DL_FUNC)&ZEPHOR_fit_model, 17},
    {"ZEPHOR_bin_items", (DL_FUNC)&ZEPHOR_bin_items, 3},
    {"ZEPHOR_column_ranges", (DL_FUNC)&ZEPHOR_column_ranges, 1},
    {"ZEPHOR_accumulate", (DL_FUNC)&ZEPHOR_accumulate, 3},
    {"ZEPHOR_density_start", (DL_FUNC)&ZEPHOR_density_start, 6},
    {"ZEPHOR_smoother", (DL_FUNC)&ZEPHOR_smoother, 4},
    {"ZEPHOR_densities", (DL_FUNC)&ZEPHOR_densities, 3},
    {"ZEPHOR_update", (DL_FUNC)&ZEPHOR_update, 10},
    {"ZEPHOR_standardise", (DL_FUNC)&ZEPHOR_standardise, 3},
    {"ZEPHOR_bin_standardised", (DL_FUNC)&ZEPHOR_bin_standardised, 5},
    {"ZEPHOR_mixture_em", (DL_FUNC)&ZEPHOR_mixture_em, 8},
    {"ZEPHOR_mixture_start", (DL_FUNC)&ZEPHOR_mixture_start, 8},
    {"ZEPHOR_memberships", (DL_FUNC)&ZEPHOR_memberships, 1},
    {"ZEPHOR_smoother_shares", (DL_FUNC)&ZEPHOR_smoother_shares, 5},
    {"ZEPHOR_rotate", (DL_FUNC)&ZEPHOR_rotate, 5},
    {"ZEPHOR_order_stats", (DL_FUNC)&ZEPHOR_order_stats, 2},
    {"ZEPHOR_result", (DL_FUNC)&ZEPHOR_result, 3},
    {"ZEPHOR_result_into", (DL_FUNC)&ZEPHOR_result_into, 4},
    {"ZEPHOR_free_work", (DL_FUNC)&ZEPHOR_free_work, 1},
    {"ZEPHOR_tissue_codes", (DL_FUNC)&ZEPHOR_tissue_codes, 1},
    {"ZEPHOR_string_codes", (DL_FUNC)&ZEPHOR_string_codes, 1},
    {"ZEPHOR_item_classes", (DL_FUNC)&ZEPHOR_item_classes, 2},
    {"ZEPHOR_kmeans", (DL_FUNC)&ZEPHOR_kmeans, 4},
    {"ZEPHOR_mixture_trials", (DL_FUNC)&ZEPHOR_mixture_trials, 13},
    {"ZEPHOR_unique_rows", (DL_FUNC)&ZEPHOR_unique_rows, 1},
    {"ZEPHOR_rows", (DL_FUNC)&ZEPHOR_rows, 2},
    {"ZEPHOR_class_memberships", (DL_FUNC)&ZEPHOR_class_memberships, 2},
    {"ZEPHOR_sample_rows", (DL_FUNC)&ZEPHOR_sample_rows, 2},
    {"ZEPHOR_ranges_and_rows", (DL_FUNC)&ZEPHOR_ranges_and_rows, 2},
    {"ZEPHOR_column_sds", (DL_FUNC)&ZEPHOR_column_sds, 1},
    {"ZEPHOR_tissue_labels", (DL_FUNC)&ZEPHOR_tissue_labels, 1},
    {"ZEPHOR_covariances", (DL_FUNC)&ZEPHOR_covariances, 2},
    {"ZEPHOR_class_residuals", (DL_FUNC)&ZEPHOR_class_residuals, 2},
    {"ZEPHOR_class_correlations", (DL_FUNC)&ZEPHOR_class_correlations, 2},
    {"ZEPHOR_recode", (DL_FUNC)&ZEPHOR_recode, 2},
    // The shard workspace.
    {"ZEPHOR_shard_workspace", (DL_FUNC)&ZEPHOR_shard_workspace, 9},
    {"ZEPHOR_shard_accumulate", (DL_FUNC)&ZEPHOR_shard_accumulate, 1},
    {"ZEPHOR_shard_update", (DL_FUNC)&ZEPHOR_shard_update, 3},
    {"ZEPHOR_shard_memberships", (DL_FUNC)&ZEPHOR_shard_memberships, 1},
    {"ZEPHOR_shard_tally", (DL_FUNC)&ZEPHOR_shard_tally, 1},
    {"ZEPHOR_shard_shares", (DL_FUNC)&ZEPHOR_shard_shares, 4},
    {"ZEPHOR_rotated_ranges", (DL_FUNC)&ZEPHOR_rotated_ranges, 5},
    {"ZEPHOR_bin_rotated", (DL_FUNC)&ZEPHOR_bin_rotated, 9},
    {nullptr, nullptr, 0}};

void R_init_ZEPHOR(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  zephor::init_threads(dll);
  init_native_vectors(dll);
}

}  // extern "C"
