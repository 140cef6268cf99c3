\name{zephor_collect}
\alias{zephor_collect}
\alias{zephor_memberships}
\alias{zephor_on_shards}
\alias{zephor_release}
\alias{print.zephor_remote}
\title{Memberships left on a cluster's workers}
\description{
  A fit on a cluster with \code{collect = FALSE} (\code{\link{zephor}} with
  \code{cluster}, or \code{\link{zephor_shards}}) leaves every shard's
  memberships on its worker. These functions reach them there: all of
  them or those of some tissues, a function of them run where they are,
  and the release of the workers' memory.
}
\usage{
zephor_memberships(fit, tissues = NULL)
zephor_collect(fit, release = TRUE)
zephor_on_shards(fit, fun, ...)
zephor_release(fit)
}
\arguments{
  \item{fit}{a \code{"zephor"} fit; for all but
    \code{zephor_memberships}, one made with \code{collect = FALSE}.}
  \item{tissues}{\code{NULL} (all) or names of tissues of the fit.}
  \item{release}{\code{TRUE} drops the memberships from the workers once
    they are in the fit.}
  \item{fun}{a function of a shard's memberships (a matrix, its items x
    the classes), their tissues (a factor with the fit's tissues as
    levels) and their rows in the fit's items, and of the further
    arguments \code{...}; it is sent to the workers with its environment.}
  \item{...}{further arguments of \code{fun}.}
}
\details{
  The memberships stay on the workers that fitted them, under keys of
  that fit, until \code{zephor_release()} (or \code{zephor_collect()}
  with \code{release = TRUE}) or until the workers end; other fits on the
  same cluster leave them alone. Copies of a fit share them: once one is
  released, the others find them gone. Every call first checks that the
  cluster still has the same workers; where it cannot reach them (the
  cluster was stopped, a worker ended, the fit was saved and read in
  another session) it stops with an error of class
  \code{"zephor_shard_error"} that says so.
}
\value{
  \code{zephor_memberships}: a matrix of memberships, items x classes, of
  the items of \code{tissues} in the fit's order; for a fit on the
  workers its row names are the items' row numbers in the fit.
  \code{zephor_collect}: the fit with \code{memberships} and \code{class}
  as a fit without \code{collect = FALSE} has them (named by the row
  names of \code{x} where \code{zephor()} was given them).
  \code{zephor_on_shards}: a list of \code{fun}'s values, one per shard.
  \code{zephor_release}: the fit, invisibly, marked as released.
}
\seealso{\code{\link{zephor}}, \code{\link{zephor_shards}}}
\examples{
\donttest{
cl <- parallel::makePSOCKcluster(2)
set.seed(1)
x <- cbind(m1 = rnorm(400, rep(c(0, 3), 200)), m2 = rnorm(400))
tissue <- rep(c("a", "b", "c", "d"), each = 100)
fit <- zephor(x, tissue, 2, cluster = cl, collect = FALSE, verbose = FALSE)
fit$class_counts
head(zephor_memberships(fit, "b"))
zephor_on_shards(fit, function(m, tissue, rows) colMeans(m))
fit <- zephor_collect(fit)
table(fit$class)
parallel::stopCluster(cl)
}
}
\keyword{cluster}
