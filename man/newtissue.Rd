\name{newtissue}
\alias{newtissue}
\title{Memberships and tissue posteriors of new items}
\description{
  Holds the fitted class densities and the prior fixed and infers, by
  \code{n_iter} iterations in the log domain, the class memberships of new
  items and the Dirichlet posteriors of their tissues.
}
\usage{
newtissue(tissue_label, group_label, n_classes, bin_index, smoothed_density,
          alpha, n_iter)
}
\arguments{
  \item{tissue_label}{numeric vector: the 0-based tissue of every new item.}
  \item{group_label}{numeric vector of feature-group labels; only the number
    of distinct values (the number of groups) is used.}
  \item{n_classes}{number of classes.}
  \item{bin_index}{numeric matrix, items by groups: 0-based bin numbers.}
  \item{smoothed_density}{3-D array, bins by groups by classes, as the fit
    returns it in \code{fs_binned}.}
  \item{alpha}{the prior, as the fit returns it in \code{alpha}.}
  \item{n_iter}{number of iterations (0 or less means none).}
}
\value{
  A list of four elements:
  \item{p}{classes by items: the memberships of the last iteration.}
  \item{f}{items by classes: the log-likelihood of every item under every
    class, the sum over the groups of the logarithms of its densities.}
  \item{fs}{items by groups by classes: the density of every item's bin in
    every group under every class.}
  \item{a}{classes by tissues: the Dirichlet parameters of the last
    iteration (computed from the memberships before it).}
}
\details{
  An item with density 0 in some group under every class gets \code{NaN}
  memberships; they are left out of its tissue's counts, so the other items
  of the tissue are not affected. Nothing is printed on success.
}
\seealso{\code{\link{ebmme_cpp_binned}}, \code{\link{predictlogsum}}}
\examples{
dens <- array(c(0.6, 0.3, 0.1,  0.1, 0.3, 0.6), dim = c(3, 1, 2))
nt <- newtissue(tissue_label = c(0, 0, 0, 1), group_label = 1,
  n_classes = 2, bin_index = matrix(c(0, 0, 2, 2)),
  smoothed_density = dens, alpha = c(1, 1), n_iter = 10)
round(nt$p, 3)
}
