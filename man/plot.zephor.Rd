\name{plot.zephor}
\alias{plot.zephor}
\title{Plot a zephor fit}
\description{
  Base-graphics plots of a \code{\link{zephor}} fit: the class densities of
  the feature groups, the class proportions of the tissues, or the trace of
  the objective and the convergence criterion.
}
\usage{
\method{plot}{zephor}(x, type = c("densities", "proportions", "trace"),
     groups = NULL, col = NULL, ...)
}
\arguments{
  \item{x}{a \code{"zephor"} fit.}
  \item{type}{\code{"densities"}: one panel per feature group, the density
    of every class per unit of the feature against the bin centres (one
    feature) or its contours (two features; groups of more features are
    not drawn); \code{"proportions"}: stacked bars of the class
    proportions of every tissue; \code{"trace"}: the objective and the
    convergence criterion (log scale, with \code{tol} dashed) over the
    outer iterations.}
  \item{groups}{for \code{"densities"}: group numbers or names to draw
    (default: every group of one or two features, at most 12).}
  \item{col}{one colour per class (default \code{hcl.colors(K, "Dark
    3")}).}
  \item{...}{further graphical arguments for the panels.}
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{zephor}}}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
fit <- zephor(x, rep(c("a", "b"), c(130, 120)), n_classes = 2,
              verbose = FALSE)
plot(fit)
plot(fit, type = "proportions")
plot(fit, type = "trace")
}
\keyword{hplot}
