\name{predict.zephor}
\alias{predict.zephor}
\alias{fitted.zephor}
\title{Classes, memberships and proportions of new items under a fit}
\description{
  Scores new items against a \code{\link{zephor}} fit. Items of tissues
  that the fit knows are scored by \code{\link{predictlogsum}} with the
  fitted tissue parameters; items of new tissues, which the call must ask
  for with \code{new_tissues = TRUE}, go through \code{\link{newtissue}},
  which infers their memberships and their tissues' proportions with the
  fitted densities and prior held fixed. \code{fitted} returns the fit's
  own memberships or classes.
}
\usage{
\method{predict}{zephor}(object, newdata, tissue,
        type = c("class", "membership", "proportions"), n_iter = 50,
        new_tissues = FALSE, ...)
\method{fitted}{zephor}(object, type = c("membership", "class"), ...)
}
\arguments{
  \item{object}{a \code{"zephor"} fit (also one read back with
    \code{readRDS}: only its documented elements are used).}
  \item{newdata}{numeric matrix or data frame with the fit's features as
    columns: matched by name when it has column names (which must then be
    the fit's feature names, none empty or given twice, in any order); a
    matrix without column names must have the fit's features in the fit's
    order. It is binned on the fit's own grid, never on a grid of its own;
    see Details for items outside the grid. Missing: the fit's own results
    are returned.}
  \item{tissue}{one label per row of \code{newdata} (or one label for all).
    Labels that are tissues of the fit are scored with that tissue's
    fitted parameters. Any other label is an error that lists the fit's
    tissues, unless \code{new_tissues = TRUE}.}
  \item{type}{\code{"class"}: the most likely class of every item;
    \code{"membership"}: items x classes memberships; \code{"proportions"}:
    tissues x classes proportions of the tissues in \code{tissue} (the
    fitted posterior means for known tissues, the posterior means from
    \code{newtissue} for new ones).}
  \item{n_iter}{iterations of \code{newtissue} for new tissues (50 by
    default; each alternates the tissues' Dirichlet parameters and the
    memberships; at most 1,000,000). Not used for known tissues.}
  \item{new_tissues}{\code{TRUE} to score labels that are not tissues of
    the fit as new tissues. \code{FALSE} (the default) refuses them, so
    that a misspelt tissue name is not silently taken for a new tissue.}
  \item{...}{not used.}
}
\value{
  For \code{predict}: a factor of classes (levels the class names, names
  the row names of \code{newdata}), a matrix of memberships (rows sum to
  1), or a matrix of proportions with tissue labels as row names. When
  some items lie outside the fit's grid, the result has an attribute
  \code{"outside"}: a logical vector with one entry per row of
  \code{newdata}, \code{TRUE} for those items. For \code{fitted}:
  \code{object$memberships} or \code{object$class}.
}
\details{
  For a known tissue \eqn{k} the memberships are \eqn{p(c, i) \propto
  \exp(\psi(a(c, k))) \prod_g s(b_{ig}, g, c)}{p(c, i) proportional to
  exp(digamma(a(c, k))) * prod_g s(b_ig, g, c)} with the fit's final
  Dirichlet parameters \eqn{a} (\code{t(object$dirichlet)}) and densities
  \eqn{s} (\code{object$bin_densities}), exactly what \code{predictlogsum}
  returns. Every item is scored on its own, so the items go through
  \code{predictlogsum} in chunks (of about \eqn{2^{21}} entries of the
  items x groups x classes array each, 16 MB): the result has the same bits
  as one call, and the memory \code{predict} needs beyond its input and
  result stays a few tens of MB however many items there are (for
  \eqn{10^6} items, 6 features and 4 classes, about 125 MB above the
  input for a membership result of 31 MB).

  The items of every new tissue are passed to one \code{newtissue} call
  per tissue (tissues do not interact there, so this equals one call for
  all of them). \code{newtissue} needs all the items of a tissue at once,
  and holds their items x groups x classes densities twice (its working
  array and the copy in its result): for a new tissue of \eqn{n} items,
  \eqn{G} groups and \eqn{K} classes about \eqn{16 n G K} bytes on top of
  the input and result of \code{predict} (about 390 MB for \eqn{10^6}
  items, 6 groups and 4 classes). With several new tissues only the largest one's
  arrays are held at a time.

  Items outside the grid. The fit knows its densities on its grid only.
  Beyond it, an item's density in a feature group is taken as that of the
  nearest edge bin times the decay of the Gaussian kernel,
  \eqn{\exp(-d^2 / (2 h^2))}{exp(-d^2 / (2 h^2))} for every feature of the
  group in which the item lies beyond the grid, \eqn{d} being its distance
  beyond the grid and \eqn{h} the feature's bandwidth: near zero a few
  bandwidths out. The decay is the same for every class, so it cancels in
  the memberships: these are those of the nearest edge bin, computed as
  such, so that they stay defined however far out an item lies. Since the
  fit has seen no data there, such items are counted in a warning (how
  many, and how many per feature) and flagged in the result.
}
\seealso{\code{\link{zephor}}, \code{\link{newtissue}},
  \code{\link{predictlogsum}}}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
fit <- zephor(x, rep(c("a", "b"), c(130, 120)), n_classes = 2,
              verbose = FALSE)
new_cls <- rep(1:2, c(10, 30))
x_new <- cbind(m1 = rnorm(40, 2 * new_cls), m2 = rnorm(40, -new_cls))
table(predict(fit, x_new, tissue = "c", new_tissues = TRUE), new_cls)
predict(fit, x_new, tissue = "c", type = "proportions", new_tissues = TRUE)
head(predict(fit, x_new, tissue = "a", type = "membership"))  # known tissue
}
\keyword{models}
