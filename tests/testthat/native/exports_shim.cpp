// Test shim: reaches the symbols that ZEPHOR exports but does not register,
// the way a native caller would, by looking them up in the already loaded
// library with dlopen()/dlsym().
#include <RcppArmadillo.h>

#include <cxxabi.h>
#include <dlfcn.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Handle of the loaded ZEPHOR library; never loads a second copy.
void* library(SEXP path) {
  void* handle = dlopen(CHAR(STRING_ELT(path, 0)), RTLD_LAZY | RTLD_NOLOAD);
  if (handle == nullptr) Rf_error("ZEPHOR is not loaded: %s", dlerror());
  return handle;
}

void* symbol(void* handle, const char* name) {
  void* sym = dlsym(handle, name);
  if (sym == nullptr) {
    dlclose(handle);
    Rf_error("symbol %s not found", name);
  }
  return sym;
}

std::string demangled(const char* name) {
  int status = 0;
  char* out = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string result = status == 0 ? out : name;
  std::free(out);
  return result;
}

SEXP as_r(const arma::colvec& x) {
  SEXP out = Rf_allocVector(REALSXP, x.n_elem);
  if (x.n_elem > 0) std::memcpy(REAL(out), x.memptr(), x.n_elem * sizeof(double));
  return out;
}

// The library's own signatures; the mangled names are what the C++ compiler
// makes of them on this platform.
using scalar_fn = double (*)(double);
using vector_fn = arma::colvec (*)(arma::colvec);
using body_fn = SEXP (*)(SEXP);

const char* const vector_names[] = {
    "_Z11digamma_vecN4arma3ColIdEE", "_Z9gamma_vecN4arma3ColIdEE",
    "_Z12trigamma_vecN4arma3ColIdEE", "_Z10lgamma_vecN4arma3ColIdEE"};

}  // namespace

extern "C" {

// File of the object that defines each named symbol, as the loader sees it
// when asked through ZEPHOR's handle ("" when the name is not found).
SEXP shim_defined_in(SEXP path, SEXP names) {
  void* handle = library(path);
  const R_xlen_t n = Rf_xlength(names);
  SEXP out = PROTECT(Rf_allocVector(STRSXP, n));
  for (R_xlen_t i = 0; i < n; ++i) {
    void* sym = dlsym(handle, CHAR(STRING_ELT(names, i)));
    Dl_info info;
    const char* file = "";
    if (sym != nullptr && dladdr(sym, &info) != 0 && info.dli_fname != nullptr)
      file = info.dli_fname;
    SET_STRING_ELT(out, i, Rf_mkChar(file));
  }
  dlclose(handle);
  UNPROTECT(1);
  return out;
}

// digamma, trigamma and lgamma at x; the four vector forms at v.
SEXP shim_special(SEXP path, SEXP x, SEXP v) {
  void* handle = library(path);
  const double at = REAL(x)[0];
  const auto f_digamma = reinterpret_cast<scalar_fn>(symbol(handle, "_Z7digammad"));
  const auto f_trigamma = reinterpret_cast<scalar_fn>(symbol(handle, "_Z8trigammad"));
  const auto f_lgamma = reinterpret_cast<scalar_fn>(symbol(handle, "lgamma"));
  vector_fn vec[4];
  for (int k = 0; k < 4; ++k)
    vec[k] = reinterpret_cast<vector_fn>(symbol(handle, vector_names[k]));
  dlclose(handle);

  const arma::colvec arg(REAL(v), Rf_xlength(v));
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 8));
  SET_VECTOR_ELT(out, 0, Rf_ScalarReal(f_digamma(at)));
  SET_VECTOR_ELT(out, 1, Rf_ScalarReal(f_trigamma(at)));
  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(f_lgamma(at)));
  SEXP rows = PROTECT(Rf_allocVector(INTSXP, 4));
  for (int k = 0; k < 4; ++k) {
    const arma::colvec res = vec[k](arg);
    INTEGER(rows)[k] = static_cast<int>(res.n_cols);
    SET_VECTOR_ELT(out, 3 + k, as_r(res));
  }
  SET_VECTOR_ELT(out, 7, rows);  // columns of each vector result
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 8));
  const char* keys[] = {"digamma", "trigamma", "lgamma", "digamma_vec",
                        "gamma_vec", "trigamma_vec", "lgamma_vec", "n_cols"};
  for (int k = 0; k < 8; ++k) SET_STRING_ELT(names, k, Rf_mkChar(keys[k]));
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(3);
  return out;
}

// passcube(x): list(ok = TRUE, value = <its result>) or, when it throws,
// list(ok = FALSE, class = <exception type>, message = <what()>).
SEXP shim_passcube(SEXP path, SEXP x) {
  void* handle = library(path);
  const auto f_passcube = reinterpret_cast<body_fn>(symbol(handle, "passcube"));
  dlclose(handle);

  SEXP value = R_NilValue;
  std::string type, message;
  bool ok = true;
  try {
    value = f_passcube(x);
  } catch (std::exception& e) {
    ok = false;
    type = demangled(typeid(e).name());
    message = e.what();
  } catch (...) {
    ok = false;
    type = "unknown";
  }
  PROTECT(value);
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_VECTOR_ELT(out, 0, Rf_ScalarLogical(ok));
  SET_STRING_ELT(names, 0, Rf_mkChar("ok"));
  if (ok) {
    SET_VECTOR_ELT(out, 1, value);
    SET_STRING_ELT(names, 1, Rf_mkChar("value"));
    SET_STRING_ELT(names, 2, Rf_mkChar("unused"));
  } else {
    SET_VECTOR_ELT(out, 1, Rf_mkString(type.c_str()));
    SET_VECTOR_ELT(out, 2, Rf_mkString(message.c_str()));
    SET_STRING_ELT(names, 1, Rf_mkChar("class"));
    SET_STRING_ELT(names, 2, Rf_mkChar("message"));
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  UNPROTECT(3);
  return out;
}

}  // extern "C"
