\name{predictlogsum}
\alias{predictlogsum}
\title{Score items against fitted densities}
\description{
  For every item, looks up the density that every class gives to its bin in
  every feature group, sums their logarithms over the groups, and combines
  that sum with the digamma of the class parameters of the item's tissue
  into class memberships. Nothing is iterated and nothing is printed.
}
\usage{
predictlogsum(tissue_label, group_label, n_classes, bin_index,
              smoothed_density, a)
}
\arguments{
  \item{tissue_label}{numeric vector: the 0-based tissue (column of
    \code{a}) of every item.}
  \item{group_label}{numeric vector of feature-group labels; only the number
    of distinct values is used.}
  \item{n_classes}{number of classes.}
  \item{bin_index}{numeric matrix, items by groups: 0-based bin numbers.}
  \item{smoothed_density}{3-D array, bins by groups by classes, as the fit
    returns it in \code{fs_binned}.}
  \item{a}{numeric matrix, classes by tissues: tissue parameters, as the
    fit or \code{\link{newtissue}} return them in \code{a}.}
}
\value{
  A list of four elements:
  \item{p}{classes by items: \eqn{p(k, i) \propto \exp(\psi(a(k, t_i)) +
    f(i, k))}{p(k, i) proportional to exp(digamma(a(k, t[i])) + f(i, k))};
    every column sums to 1.}
  \item{f}{items by classes: the sum over groups of the logarithms of the
    item's densities.}
  \item{fs}{items by groups by classes: the item's densities.}
  \item{a}{the argument \code{a}, unchanged.}
}
\seealso{\code{\link{newtissue}}, \code{\link{ebmme_cpp_binned}}}
\examples{
dens <- array(c(0.6, 0.3, 0.1,  0.1, 0.3, 0.6), dim = c(3, 1, 2))
pr <- predictlogsum(tissue_label = c(0, 0, 1), group_label = 1,
  n_classes = 2, bin_index = matrix(c(0, 1, 2)), smoothed_density = dens,
  a = cbind(c(5, 1), c(1, 5)))
round(pr$p, 3)
}
