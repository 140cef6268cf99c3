\name{bin_features}
\alias{bin_features}
\title{Bin a data matrix on a regular grid per feature group}
\description{
  Turns raw feature values into the binned inputs of
  \code{\link{ebmme_cpp_binned}}, \code{\link{newtissue}} and
  \code{\link{predictlogsum}}: the bin of every item in every feature group,
  the coordinates (centres) of the bins, the feature-group labels and the
  number of bins. Every feature gets a regular grid; the bins of a group of
  several features are the cells of the product of their grids.
}
\usage{
bin_features(x, groups = as.list(seq_len(ncol(x))), n_breaks = 20L,
             grid = NULL)
}
\arguments{
  \item{x}{numeric matrix (or data frame), one row per item and one column
    per feature. Values must be finite.}
  \item{groups}{the feature groups: either a list with one element per group,
    each the column numbers or column names of its features, or a vector with
    one group label per column of \code{x} (groups then follow the sorted
    distinct labels). Every column must be in exactly one group. The default
    puts every feature in a group of its own.}
  \item{n_breaks}{number of bins along each feature's axis: one whole number
    for all features or one per column of \code{x}, at most 100,000. A
    group of features
    \eqn{f_1, \dots, f_d}{f1, ..., fd} has the product of their numbers of
    bins.}
  \item{grid}{optional result of an earlier call. Its bins and groups are
    reused (\code{groups} and \code{n_breaks} are then ignored), so that new
    items, for example a new tissue, are binned exactly as the items of the
    fit. Values outside the grid fall into the edge bins.}
}
\details{
  The grid of a feature runs from its smallest to its largest value in
  \code{x} (a constant feature gets a single bin of width 1 around its
  value). Within a group the bin number is
  \eqn{i_1 + m_1 (i_2 + m_2 (i_3 + \dots))}{i1 + m1 * (i2 + m2 * (i3 + ...))},
  where \eqn{i_k}{ik} is the 0-based bin along the k-th feature of the group
  (features in increasing column order) and \eqn{m_k}{mk} its number of bins:
  the first feature varies fastest, as in \code{\link{expand.grid}}.

  Groups with fewer bins than the largest group have \code{NaN} coordinates
  in the rows of \code{bin_coords} beyond their own bins; the fit gives those
  bins no weight and no item lies in them.
}
\value{
  A list with
  \item{bin_index}{numeric matrix, one row per item and one column per
    group: the 0-based bin numbers.}
  \item{bin_coords}{numeric matrix with \code{n_bins} rows and one column
    per feature: row \eqn{b+1} holds the centre of bin \eqn{b} in the
    columns of each group, \code{NaN} where the group has no bin \eqn{b}.}
  \item{group_label}{numeric vector, one entry per feature: the number
    (1, 2, ...) of its group.}
  \item{n_bins}{integer: the largest number of bins of a group.}
  \item{breaks}{list with the bin edges of every feature.}
  \item{groups}{list with the column numbers of every group.}
  \item{bin_width}{numeric vector: the bin width of every feature.}
  \item{group_bins}{integer vector: the number of bins of every group.}
}
\seealso{
  \code{\link{kernel_precision_from_bandwidth}} for the smoothing kernel,
  \code{\link{ebmme_cpp_binned}} for the fit; \code{demo("zephor")} uses all
  of them.
}
\examples{
set.seed(1)
x <- cbind(size = rnorm(100), m1 = rnorm(100), m2 = rnorm(100))
b <- bin_features(x, groups = list("size", c("m1", "m2")),
                  n_breaks = c(10, 5, 5))
dim(b$bin_index)       # 100 items, 2 groups
b$n_bins               # 25: the 5 x 5 grid of the second group
b$bin_coords[9:12, ]   # the first group has only 10 bins: NaN below

# New items on the same grid
x_new <- x[1:5, ] + 0.1
bin_features(x_new, grid = b)$bin_index
}
\keyword{manip}
