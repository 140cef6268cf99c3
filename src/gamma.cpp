// Special functions, forwarded to R's mathematics library.
#include "zephor.h"

double digamma(double x) { return Rf_digamma(x); }

double trigamma(double x) { return Rf_trigamma(x); }

// Exported under the C library's name; this library never calls it, and R
// loads the library with local symbols, so nothing else binds to it.
extern "C" double lgamma(double x) noexcept { return Rf_lgammafn(x); }

arma::colvec digamma_vec(arma::colvec x) { return x.transform(Rf_digamma); }

arma::colvec gamma_vec(arma::colvec x) { return x.transform(Rf_gammafn); }

arma::colvec trigamma_vec(arma::colvec x) { return x.transform(Rf_trigamma); }

arma::colvec lgamma_vec(arma::colvec x) { return x.transform(Rf_lgammafn); }
