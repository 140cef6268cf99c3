\name{ebmme_cpp_binned}
\alias{ebmme_cpp_binned}
\title{Fit the mixed-membership model over binned features}
\description{
  Runs \code{n_outer} outer iterations, each made of one density stage
  (kernel-smoothed densities of every class over the bins of every feature
  group, and the item likelihoods they give) followed by \code{n_inner}
  variational updates of the tissue posteriors and the item memberships.
  One progress dot is printed per outer iteration, and a line end at the
  end. The fit can be interrupted.
}
\usage{
ebmme_cpp_binned(item_data, tissue_label, group_label, kernel_precision, p,
                 alpha, n_outer, n_inner, n_classes, bin_index, bin_coords,
                 n_bins)
}
\arguments{
  \item{item_data}{numeric matrix with one row per item; only its number of
    rows (the number of items) is used.}
  \item{tissue_label}{numeric vector: the 0-based tissue of every item
    (at least one entry per item; the number of distinct values is the
    number of tissues).}
  \item{group_label}{numeric vector with one label per feature; features
    with equal labels form a feature group, groups ordered by label value.}
  \item{kernel_precision}{numeric matrix, features by features: the
    precision of the Gaussian smoothing kernel; only the block of every
    group is used.}
  \item{p}{numeric matrix of initial memberships, classes by items (at least
    \code{n_classes} rows and one column per item).}
  \item{alpha}{numeric vector: the Dirichlet prior of the class proportions
    (at least \code{n_classes} entries).}
  \item{n_outer}{number of outer iterations (0 or more).}
  \item{n_inner}{number of membership updates per outer iteration (0 or
    less means none).}
  \item{n_classes}{number of classes (0 or more).}
  \item{bin_index}{numeric matrix, items by feature groups: the 0-based bin
    of every item in every group; values are truncated toward zero.}
  \item{bin_coords}{numeric matrix, bins by features: the coordinates of
    every bin; \code{NaN} marks coordinates of bins that a group does not
    use (a pair of bins with a \code{NaN} coordinate in a group does not
    smooth into each other).}
  \item{n_bins}{number of bins (0 or more).}
}
\value{
  A list of ten elements:
  \item{p}{memberships after the last update, same shape as \code{p}.}
  \item{f}{items by classes: the likelihood of every item under every class
    (the product over the groups of its densities) of the last density
    stage.}
  \item{alpha}{the prior, as a one-column matrix.}
  \item{lb, df, d2f, d2f_inv}{zero-filled placeholders of shapes
    \code{n_outer} x 1, \code{n_classes} x 1 and \code{n_classes} x
    \code{n_classes}.}
  \item{a}{classes by tissues: the Dirichlet posteriors of the last update
    (computed from the memberships that entered it).}
  \item{fs_binned}{bins by groups by classes: the smoothed class densities of
    the last density stage (an empty array when \code{n_outer} is 0).}
  \item{all_as}{classes by tissues by \code{n_outer}: slice \code{t} is
    \code{a} at the end of outer iteration \code{t}.}
}
\details{
  An item whose likelihood is 0 under every class gets \code{NaN}
  memberships; they are left out of every sum over items, so they do not
  spread to other items. A class whose memberships sum to exactly 0 gets
  density 0 everywhere. Errors are R conditions of class
  \code{c(<C++ exception type>, "C++Error", "error", "condition")}.
}
\seealso{\code{\link{newtissue}}, \code{\link{predictlogsum}},
  \code{\link{bin_features}}, \code{\link{ZEPHOR-package}}}
\examples{
set.seed(1)
x <- c(rnorm(50, -2), rnorm(50, 2))          # one feature, two classes
bins <- seq(-5, 5, length.out = 21)
bin_index <- matrix(findInterval(x, bins, all.inside = TRUE) - 1)
p0 <- rbind(x < 0, x >= 0) * 0.8 + 0.1
fit <- ebmme_cpp_binned(item_data = matrix(x), tissue_label = rep(0, 100),
  group_label = 1, kernel_precision = matrix(4), p = p0, alpha = c(1, 1),
  n_outer = 5, n_inner = 3, n_classes = 2, bin_index = bin_index,
  bin_coords = matrix(bins[-1] - 0.25), n_bins = 20)
round(fit$a, 1)
}
