\name{tidy.zephor}
\alias{tidy.zephor}
\alias{glance.zephor}
\alias{augment.zephor}
\title{Tidy, glance and augment a zephor fit}
\description{
  Methods for the \code{tidy()}, \code{glance()} and \code{augment()}
  generics of the \pkg{generics} package (also those of \pkg{broom}, which
  re-exports them). They are registered when \pkg{generics} is loaded;
  call them as \code{generics::tidy(fit)} or after \code{library(broom)}.
}
\usage{
\method{tidy}{zephor}(x, what = c("proportions", "densities"),
     conf.level = 0.95, ...)
\method{glance}{zephor}(x, ...)
\method{augment}{zephor}(x, data = NULL, newdata = NULL, tissue = NULL, ...)
}
\arguments{
  \item{x}{a \code{"zephor"} fit.}
  \item{what}{\code{"proportions"} or \code{"densities"}.}
  \item{conf.level}{probability of the equal-tailed credible intervals.}
  \item{data}{optional: the data the fit was made on (or anything with one
    row per item of the fit), whose columns lead the result.}
  \item{newdata}{optional: new items, scored with
    \code{\link{predict.zephor}}; their columns lead the result.}
  \item{tissue}{with \code{newdata}: the tissue of every new item, or one
    label for all, as in \code{\link{predict.zephor}}.}
  \item{...}{\code{augment} with \code{newdata}: further arguments of
    \code{\link{predict.zephor}}; otherwise not used.}
}
\value{
  Data frames.
  \item{tidy, \code{what = "proportions"}}{one row per tissue and class:
    \code{tissue}, \code{class} (factors), \code{estimate} (posterior-mean
    proportion), \code{std.error} (its posterior standard deviation,
    \eqn{\sqrt{a_c (a_0 - a_c) / (a_0^2 (a_0 + 1))}}{sqrt(a_c (a0 - a_c) /
    (a0^2 (a0 + 1)))} for Dirichlet parameters \eqn{a} with sum
    \eqn{a_0}{a0}), \code{conf.low} and \code{conf.high} (the credible
    interval).}
  \item{tidy, \code{what = "densities"}}{as
    \code{\link{as.data.frame.zephor}} with \code{what = "densities"}.}
  \item{glance}{one row: \code{nobs} (items), \code{n_tissues},
    \code{n_classes}, \code{n_features}, \code{n_groups}, \code{objective}
    (the final objective), \code{iterations}, \code{converged} and
    \code{criterion} (the last convergence criterion).}
  \item{augment}{one row per item, the columns of \code{data} or
    \code{newdata} (none when neither is given; the row names of the fit's
    items), then \code{.tissue} (factor), \code{.class} (the most likely
    class, a factor with the fit's classes as levels), \code{.uncertainty}
    (1 minus the largest membership), \code{.outside} (\code{TRUE} for
    an item beyond the fit's grid, where the fit has seen no data and the
    memberships are those of the grid's edge; \code{NA} for the fitted
    items of a fit saved without this record) and one column of
    memberships per class, \code{.membership_1}, \code{.membership_2},
    \ldots.}
}
\seealso{\code{\link{as.data.frame.zephor}}, \code{\link{autoplot.zephor}}}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
fit <- zephor(x, rep(c("a", "b"), c(130, 120)), n_classes = 2,
              verbose = FALSE)
if (requireNamespace("generics", quietly = TRUE)) {
  print(generics::tidy(fit))
  print(generics::glance(fit))
  print(head(generics::augment(fit, data = x)))
}
}
\keyword{models}
