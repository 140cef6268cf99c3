\name{logLik.zephor}
\alias{logLik.zephor}
\alias{nobs.zephor}
\title{Log-likelihood and effective degrees of freedom of a fit}
\description{
  The fit's final objective as a \code{"logLik"} object, with its effective
  degrees of freedom and number of items, so that \code{\link[stats]{AIC}}
  and \code{\link[stats]{BIC}} work on \code{zephor()} fits.
}
\usage{
\method{logLik}{zephor}(object, ...)
\method{nobs}{zephor}(object, ...)
}
\arguments{
  \item{object}{a \code{\link{zephor}} fit.}
  \item{...}{not used.}
}
\details{
  The log-likelihood is the fit's \code{objective}: the items' log
  densities under their tissue's posterior-mean proportions and the class
  densities, each normalised over its group's grid, in the units of the
  data.

  A kernel density has no fixed number of parameters, but it is a linear
  smoother of the memberships that fall into each bin, and its effective
  degrees of freedom are defined as for other linear smoothers: the trace
  of the smoother. Here that is, for every class and group, the sum over
  items of each item's share in its own smoothed density at its bin (the
  kernel's weight at distance 0 times the item's membership, over the
  class density there), weighted by the item's membership; it is the
  first-order optimism of the in-sample log-likelihood against
  leave-one-out. It counts the occupied bins when the kernel is much
  narrower than a bin and tends to 1 for a kernel much wider than the data;
  1 is taken off for every density, since it integrates to 1. Every tissue
  adds \code{n_classes - 1} free proportions. The memberships themselves
  are not counted: they are determined by the densities and proportions.
  The figure is stored in the fit as \code{df} when it is made.
}
\value{
  \code{logLik}: an object of class \code{"logLik"} with attributes
  \code{df} and \code{nobs}. \code{nobs}: the number of items.
}
\seealso{\code{\link{zephor}} (the choice of the number of classes uses
  the same degrees of freedom)}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
fit <- zephor(x, rep(c("a", "b"), 125), n_classes = 2, verbose = FALSE)
logLik(fit)
c(AIC = AIC(fit), BIC = BIC(fit))
}
\keyword{models}
