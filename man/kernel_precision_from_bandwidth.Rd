\name{kernel_precision_from_bandwidth}
\alias{kernel_precision_from_bandwidth}
\title{Precision matrix of the smoothing kernel from bandwidths}
\description{
  Builds the \code{kernel_precision} argument of
  \code{\link{ebmme_cpp_binned}}: the precision (inverse covariance) matrix
  of the Gaussian kernel that smooths the class densities, block diagonal by
  feature group.
}
\usage{
kernel_precision_from_bandwidth(bandwidth, group_label)
}
\arguments{
  \item{bandwidth}{either positive numbers, one for all features or one per
    feature, giving the kernel's standard deviation along each feature in the
    units of the bin coordinates; or a list with one covariance matrix per
    feature group (groups in the order of their sorted labels), each
    symmetric positive definite and of the size of its group (a single
    number is accepted for a one-feature group).}
  \item{group_label}{numeric vector with the group label of every feature, as
    returned by \code{\link{bin_features}}.}
}
\details{
  With numbers the result is diagonal with entries \eqn{1 / h_f^2}{1 / h[f]^2}.
  With a list, the block of group \eqn{g} (its rows and columns) is the
  inverse of \code{bandwidth[[g]]}; entries between features of different
  groups are 0. A bandwidth of about one or two bin widths
  (\code{bin_features(...)$bin_width}) is a reasonable start; larger values
  give smoother densities.
}
\value{
  A numeric matrix with one row and one column per feature.
}
\seealso{\code{\link{bin_features}}, \code{\link{ebmme_cpp_binned}}}
\examples{
group_label <- c(1, 2, 2)
kernel_precision_from_bandwidth(c(0.5, 0.2, 0.2), group_label)
# correlated kernel for the two-feature group
kernel_precision_from_bandwidth(
  list(0.25, matrix(c(0.04, 0.01, 0.01, 0.04), 2)), group_label)
}
\keyword{smooth}
