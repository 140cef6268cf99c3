\name{autoplot.zephor}
\alias{autoplot.zephor}
\title{ggplot2 plots of a zephor fit}
\description{
  A method for \pkg{ggplot2}'s \code{autoplot()}, registered when
  \pkg{ggplot2} is loaded: the class densities, the class proportions with
  credible intervals, or the trace of a fit, as a ggplot object to which
  layers, scales and themes can be added.
}
\usage{
\method{autoplot}{zephor}(object, type = c("densities", "proportions",
     "trace"), groups = NULL, labels = NULL, level = 0.95,
     max_tissues = 20, ...)
}
\arguments{
  \item{object}{a \code{"zephor"} fit.}
  \item{type}{\code{"densities"}: groups of one feature as a line per class,
    one facet per group; groups of two features as a tile image of the
    density, one facet per group and class. One plot holds groups of one
    kind: by default the groups of one feature (those of two features when
    there are none). \code{"proportions"}: point and credible interval of
    every tissue and class, dodged by class; with more than
    \code{max_tissues} tissues, one facet per class with the tissues in
    order of their proportion. \code{"trace"}: the distance of the
    objective from its final value and the convergence criterion (with
    \code{tol} dashed) on log scales; the subtitle says whether the fit
    converged.}
  \item{groups}{for \code{"densities"}: the groups to draw, as in
    \code{\link{plot.zephor}}.}
  \item{labels}{class labels, as in \code{\link{plot.zephor}}.}
  \item{level}{probability of the credible intervals.}
  \item{max_tissues}{for \code{"proportions"}: up to this many tissues are
    drawn side by side.}
  \item{...}{not used.}
}
\value{A \code{ggplot} object.}
\seealso{\code{\link{plot.zephor}}, \code{\link{as.data.frame.zephor}}}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
fit <- zephor(x, rep(c("a", "b"), c(130, 120)), n_classes = 2,
              verbose = FALSE)
if (requireNamespace("ggplot2", quietly = TRUE)) {
  print(ggplot2::autoplot(fit))
  print(ggplot2::autoplot(fit, type = "proportions"))
}
}
\keyword{hplot}
