\name{summary.zephor}
\alias{summary.zephor}
\alias{print.zephor}
\alias{print.summary.zephor}
\title{Print and summarise a zephor fit}
\description{
  \code{print} shows a fit on one screen: its sizes, whether it converged,
  its feature groups in one line (the groups of several features, with
  the within-class correlation of the pairs that \code{groups = "auto"}
  formed, and how many features stand alone), how the number of classes
  was chosen when several were given, which kind of start
  \code{init = "auto"} chose (with the trials' log-likelihoods per item)
  when it tried several, and the class proportions of every
  tissue (of the first 20, with a note
  of how many more, when there are more). \code{summary} adds credible
  intervals of the proportions from the Dirichlet posterior, the class
  sizes, and how certain the memberships are.
}
\usage{
\method{print}{zephor}(x, digits = 3, max_tissues = 20, ...)
\method{summary}{zephor}(object, level = 0.95, ...)
\method{print}{summary.zephor}(x, digits = 3, max_tissues = 20, ...)
}
\arguments{
  \item{x, object}{a \code{"zephor"} fit (\code{print.summary.zephor}: its
    summary).}
  \item{digits}{decimals of the proportions.}
  \item{level}{probability of the equal-tailed credible intervals.}
  \item{max_tissues}{the largest number of tissues printed (the first
    ones, in the order of the fit); a line then says how many more there
    are. \code{x$proportions} holds them all.}
  \item{...}{not used.}
}
\value{
  \code{print} methods return their argument invisibly. \code{summary}
  returns an object of class \code{"summary.zephor"}, a list with
  \item{call, n_items, n_tissues, n_classes, converged, iterations,
    objective}{as in the fit.}
  \item{level}{the level of the intervals.}
  \item{proportions}{data frame, one row per tissue and class:
    \code{tissue}, \code{class}, posterior \code{mean}, and the
    \code{lower} and \code{upper} ends of the credible interval. The
    proportion of class \eqn{c} in a tissue with Dirichlet parameters
    \eqn{a} is Beta(\eqn{a_c}, \eqn{\sum a - a_c}{sum(a) - a_c})
    distributed.}
  \item{sizes}{data frame, one row per class: \code{items} whose most
    likely class it is, \code{expected} (summed memberships), and
    \code{mean_membership} (the mean membership in the class of its
    items).}
  \item{certainty}{named vector: mean and median of every item's largest
    membership (\code{mean_top}, \code{median_top}), the shares of items
    whose largest membership is above 0.9 and below 0.5, the mean entropy
    of the memberships and its largest possible value, \eqn{\log K}{log K}.}
}
\seealso{\code{\link{zephor}}}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
fit <- zephor(x, rep(c("a", "b"), c(130, 120)), n_classes = 2,
              verbose = FALSE)
print(fit)
summary(fit)
}
\keyword{models}
