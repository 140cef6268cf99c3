\name{as.data.frame.zephor}
\alias{as.data.frame.zephor}
\title{A zephor fit's proportions, densities or trace as a data frame}
\description{
  The class proportions of every tissue with their credible intervals, the
  class densities on the grid of every feature group, or the trace of the
  fit, in long data frames ready for modelling or plotting.
}
\usage{
\method{as.data.frame}{zephor}(x, row.names = NULL, optional = FALSE,
     what = c("proportions", "densities", "trace"), level = 0.95, ...)
}
\arguments{
  \item{x}{a \code{"zephor"} fit.}
  \item{row.names}{\code{NULL} or row names for the result.}
  \item{optional}{not used.}
  \item{what}{which table (see Value).}
  \item{level}{for \code{"proportions"}: probability of the equal-tailed
    credible intervals.}
  \item{...}{not used.}
}
\value{
  A data frame.
  \item{\code{what = "proportions"}}{one row per tissue and class (tissues
    varying fastest): \code{tissue} and \code{class} (factors in the fit's
    order), \code{proportion} (the posterior mean), \code{lower} and
    \code{upper} (the credible interval). The proportion of class \eqn{c}
    in a tissue with Dirichlet parameters \eqn{a} is Beta(\eqn{a_c},
    \eqn{\sum a - a_c}{sum(a) - a_c}) distributed, as in
    \code{\link{summary.zephor}}.}
  \item{\code{what = "densities"}}{one row per bin of every feature group
    and class: \code{group} and \code{class} (factors), \code{bin} (the bin
    number within the group, as in \code{x$densities}), \code{x1},
    \code{x2}, \ldots (the bin centre along the group's first, second,
    \ldots feature, as many columns as the largest group has features;
    \code{NA} beyond a group's own features) and \code{density} (per unit
    of the group's features, integrating to 1 over the grid).}
  \item{\code{what = "trace"}}{\code{x$trace}: one row per outer iteration
    with \code{iteration}, \code{objective}, \code{change},
    \code{prop_change} and \code{criterion}.}
}
\seealso{\code{\link{tidy.zephor}}, \code{\link{plot.zephor}}}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
fit <- zephor(x, rep(c("a", "b"), c(130, 120)), n_classes = 2,
              verbose = FALSE)
as.data.frame(fit)
head(as.data.frame(fit, what = "densities"))
}
\keyword{models}
