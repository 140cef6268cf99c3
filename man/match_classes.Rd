\name{match_classes}
\alias{match_classes}
\title{Match fitted classes to known classes}
\description{
  The classes of a fit are numbered arbitrarily. When the true class of the
  items is known (simulations, or a labelled subset), \code{match_classes}
  finds the one-to-one assignment of fitted classes to true classes that
  maximises the total membership of the items in the class assigned to their
  true class.
}
\usage{
match_classes(p, truth)
}
\arguments{
  \item{p}{numeric matrix of memberships, one row per fitted class and one
    column per item, as the element \code{"p"} of the results of
    \code{\link{ebmme_cpp_binned}}, \code{\link{newtissue}} and
    \code{\link{predictlogsum}}. A one-hot matrix of hard assignments works
    too.}
  \item{truth}{vector or factor with the true class of every item (one entry
    per column of \code{p}), without \code{NA}.}
}
\details{
  The overlap of fitted class \eqn{c} with true class \eqn{k} is the sum of
  \code{p[c, i]} over the items \eqn{i} of class \eqn{k} (\code{NaN}
  memberships count as 0). The best assignment is found exactly for up to 12
  classes and greedily (largest remaining overlap first) beyond that. When
  the two numbers of classes differ, the surplus classes stay unmatched.
}
\value{
  An integer vector with one entry per true class (the levels of
  \code{factor(truth)}, used as names): the row of \code{p} of the fitted
  class that stands for it, \code{NA} if none does. So \code{p[perm, ]} has
  its rows in the order of the true classes.
}
\seealso{\code{demo("zephor")}}
\examples{
truth <- c("x", "x", "y", "z", "z")
p <- rbind(c(0.1, 0.2, 0.1, 0.8, 0.7),   # looks like z
           c(0.8, 0.7, 0.1, 0.1, 0.2),   # looks like x
           c(0.1, 0.1, 0.8, 0.1, 0.1))   # looks like y
perm <- match_classes(p, truth)
perm                       # x = row 2, y = row 3, z = row 1
round(p[perm, ], 1)
}
\keyword{cluster}
