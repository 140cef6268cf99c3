\name{plot.zephor}
\alias{plot.zephor}
\title{Plot a zephor fit}
\description{
  Base-graphics plots of a \code{\link{zephor}} fit: the class densities of
  the feature groups, the class proportions of the tissues with their
  credible intervals, the trace of the fit, or, for fits that chose their
  number of classes, that choice.
}
\usage{
\method{plot}{zephor}(x, type = c("densities", "proportions", "trace",
     "selection"), groups = NULL, col = NULL, labels = NULL, level = 0.95,
     max_tissues = 20, ...)
}
\arguments{
  \item{x}{a \code{"zephor"} fit.}
  \item{type}{what to draw:
    \describe{
      \item{\code{"densities"}}{the density of every class per unit of the
        group's features on its grid. A group of one feature gets one panel
        with a line per class; a group of two features gets one panel per
        class, the density shading from white to the class colour (one
        scale for all classes of the group) with contours. Groups of more
        features are not drawn. Groups of one feature come first.}
      \item{\code{"proportions"}}{the posterior-mean class proportions of
        every tissue with their equal-tailed credible intervals (of
        probability \code{level}; see \code{\link{summary.zephor}}). Up to
        \code{max_tissues} tissues: bars per tissue and class with interval
        whiskers. More tissues: one dot-and-interval panel per class, the
        tissues in order of their proportion of that class (named on the
        axis up to 60 tissues).}
      \item{\code{"trace"}}{two panels over the outer iterations, both on
        log scales: the distance of the objective from its final value
        (filled points below it, open points above), and the convergence
        criterion with \code{tol} dashed. The title says whether the fit
        converged; a fit that stopped at \code{max_outer} is marked in red,
        its last criterion with a cross.}
      \item{\code{"selection"}}{for fits that chose their number of
        classes (they carry a \code{selection} table): the scores of the
        numbers of classes tried, \eqn{-2} times the held-out
        log-likelihood; beside every count after the first, a red dash at
        the level its point had to fall below to be taken (the count
        before's, less \eqn{z} standard errors of the gain, on the same
        scale; see "Choosing the number of classes" in
        \code{\link{zephor}}); BIC and ICL for reference, the chosen count
        ringed, a count whose gain passed but whose two most overlapping
        classes were refused as one class's two modes boxed, and counts
        whose fit did not converge crossed. Other fits
        give an error.}
    }}
  \item{groups}{for \code{"densities"}: the feature groups to draw, as
    group names, feature names (for the group that holds the feature) or
    group numbers. A name the fit does not know is an error that lists the
    groups it has. Default: the groups of one or two features, in order,
    as long as they fill at most 24 panels (a message tells when some are
    left out).}
  \item{col}{colours of the classes, recycled to one per class (default
    \code{hcl.colors(K, "Dark 3")}); for \code{"trace"}, the colour of the
    lines (default black).}
  \item{labels}{labels of the classes in titles and legends: one per class,
    in the order of \code{x$classes}, or a vector named by some of the
    fit's classes (the others keep their names). Named by every class, it
    also sets the order in which the classes are drawn (\code{col} stays
    one colour per class in the fit's order). Default \code{"class 1"},
    \ldots.}
  \item{level}{for \code{"proportions"}: probability of the credible
    intervals.}
  \item{max_tissues}{for \code{"proportions"}: the largest number of
    tissues drawn as bars.}
  \item{...}{graphical arguments for the call that draws each panel
    (\code{\link[graphics]{matplot}}, \code{\link[graphics]{image}},
    \code{\link[graphics]{barplot}} or \code{\link[graphics]{plot}}); they
    override the defaults. \code{lwd} and \code{lty} also apply to the
    lines, contours, intervals and legend. \code{main}, \code{xlab},
    \code{ylab} and \code{sub} may hold one value per panel; a single
    \code{main} over several panels becomes the title of the whole figure.
    For \code{"selection"}, all go to the selection plot.}
}
\details{
  Legends sit in the bottom margin of the figure, outside the panels. The
  graphical parameters (\code{par}) are restored on exit.
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{zephor}}, \code{\link{summary.zephor}},
  \code{\link{as.data.frame.zephor}} for the same numbers as data frames,
  \code{\link{autoplot.zephor}} for ggplot2.}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
x <- cbind(x, m3 = x[, "m2"] + rnorm(250))
fit <- zephor(x, rep(c("a", "b"), c(130, 120)), n_classes = 2,
              groups = list("m1", c("m2", "m3")), verbose = FALSE)
plot(fit, groups = "m1", main = "First feature", lwd = 3)
plot(fit, groups = "m2:m3", labels = c("low", "high"))
plot(fit, type = "proportions", col = c("tomato", "steelblue"))
plot(fit, type = "trace")
}
\keyword{hplot}
