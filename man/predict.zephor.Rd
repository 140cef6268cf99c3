\name{predict.zephor}
\alias{predict.zephor}
\alias{fitted.zephor}
\title{Classes, memberships and proportions of new items under a fit}
\description{
  Scores new items against a \code{\link{zephor}} fit. Items of tissues
  that the fit knows are scored in one pass by \code{\link{predictlogsum}}
  with the fitted tissue parameters; items of new tissues go through
  \code{\link{newtissue}}, which infers their memberships and their
  tissues' proportions with the fitted densities and prior held fixed.
  \code{fitted} returns the fit's own memberships or classes.
}
\usage{
\method{predict}{zephor}(object, newdata, tissue,
        type = c("class", "membership", "proportions"), n_iter = 50, ...)
\method{fitted}{zephor}(object, type = c("membership", "class"), ...)
}
\arguments{
  \item{object}{a \code{"zephor"} fit.}
  \item{newdata}{numeric matrix or data frame with the fit's features as
    columns (matched by name when it has column names). It is binned on the
    fit's own grid, never on a grid of its own: values outside the grid's
    range go to the edge bins. Missing: the fit's own results are
    returned.}
  \item{tissue}{one label per row of \code{newdata} (or one label for all).
    Labels that are tissues of the fit are scored with that tissue's
    fitted parameters; other labels are new tissues.}
  \item{type}{\code{"class"}: the most likely class of every item;
    \code{"membership"}: items x classes memberships; \code{"proportions"}:
    tissues x classes proportions of the tissues in \code{tissue} (the
    fitted posterior means for known tissues, the posterior means from
    \code{newtissue} for new ones).}
  \item{n_iter}{iterations of \code{newtissue} for new tissues (50 by
    default; each alternates the tissues' Dirichlet parameters and the
    memberships; at most 1,000,000). Not used for known tissues.}
  \item{...}{not used.}
}
\value{
  For \code{predict}: a factor of classes (levels the class names, names
  the row names of \code{newdata}), a matrix of memberships (rows sum to
  1), or a matrix of proportions with tissue labels as row names. For
  \code{fitted}: \code{object$memberships} or \code{object$class}.
}
\details{
  For a known tissue \eqn{k} the memberships are \eqn{p(c, i) \propto
  \exp(\psi(a(c, k))) \prod_g s(b_{ig}, g, c)}{p(c, i) proportional to
  exp(digamma(a(c, k))) * prod_g s(b_ig, g, c)} with the fit's final
  Dirichlet parameters \eqn{a} (\code{object$native$a}), exactly what
  \code{predictlogsum} returns. The items of new tissues are passed to one
  \code{newtissue} call, new tissues numbered in sorted label order.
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
table(predict(fit, x_new, tissue = "c"), new_cls)   # a new tissue
predict(fit, x_new, tissue = "c", type = "proportions")
head(predict(fit, x_new, tissue = "a", type = "membership"))  # known tissue
}
\keyword{models}
