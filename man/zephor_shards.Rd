\name{zephor_shards}
\alias{zephor_shards}
\title{Fit the model across a cluster, every worker reading its own tissues}
\description{
  Fits the model of \code{\link{zephor}} to items that the R session never
  holds: the tissues are split into shards of whole tissues, and every
  worker of a cluster of the \pkg{parallel} package reads the tissues of
  its shard through \code{reader} (one file per sample, say), keeps them,
  and runs its part of every outer iteration. Only sums sized by bins x
  classes cross the network during the fit; the memberships come back at
  the end. \code{zephor(x, tissue, ..., cluster = cl)} fits items that the
  session does hold in the same way.
}
\usage{
zephor_shards(cluster, reader, tissues, n_classes, groups = "auto",
              rotate = NULL, bins = NULL, bandwidth = NULL, alpha = 1.5,
              init = "gmm", n_inner = 10, max_outer = 500, tol = 1e-5,
              verbose = interactive(), sizes = NULL, reader_args = list(),
              subsample = 1e5, seed = 1, threads = NULL, collect = TRUE)
}
\arguments{
  \item{cluster}{a cluster of the \pkg{parallel} package:
    \code{parallel::makeCluster()}, \code{parallel::makePSOCKcluster()},
    \code{parallelly::makeClusterPSOCK()} or any other cluster object that
    \code{parallel::clusterApply()} accepts, with at least one worker.}
  \item{reader}{a function of one tissue name that returns the items of
    that tissue on the worker: a numeric matrix or data frame, items in
    rows, the same features in the same columns for every tissue, finite
    values. It is sent to the workers with its environment; see Details.}
  \item{tissues}{the names of the tissues (distinct): each is passed to
    \code{reader} on the worker that holds it, and they are the fit's
    tissues in this order.}
  \item{n_classes, groups, rotate, bins, bandwidth, alpha, n_inner,
    max_outer, tol, verbose}{as in \code{\link{zephor}} (one count of classes;
    \code{bandwidth} \code{NULL} or numbers, not \code{"cv"}). The
    sharded fit runs the plain iterations (no \code{accelerate}).}
  \item{init}{\code{"gmm"} or \code{"kmeans"}: the start is fitted on the
    subsample and applied to every item on its worker.}
  \item{sizes}{\code{NULL}, or one number per tissue by which the shards
    are balanced: the items, or any measure of them such as the sizes of
    the files. \code{NULL} counts every tissue the same.}
  \item{reader_args}{a list of further arguments of \code{reader}.}
  \item{subsample}{about how many items in all choose the grid and the
    start: \code{ceiling(subsample / length(tissues))} of every tissue (all
    of a smaller one).}
  \item{seed}{a whole number: with a tissue's name it seeds the draw of
    that tissue's subsample.}
  \item{threads}{the threads of every worker, one whole number; \code{NULL}
    applies the rule in Details.}
  \item{collect}{\code{TRUE} brings the memberships back at the end;
    \code{FALSE} leaves them on the workers (see
    \code{\link{zephor_collect}}), so that the session never holds
    anything sized by the items but the fit's tissue factor.}
}
\details{
  \strong{Shards.} A shard is a set of whole tissues; a tissue is never
  cut. The largest tissue (by \code{sizes}) goes first to the shard with
  the fewest items so far, and so on, which gives the same shards for the
  same sizes every time. With fewer tissues than workers there are as many
  shards as tissues, a message says so, and the other workers stay idle.
  Shard \eqn{s} lives on the \eqn{s}-th worker of \code{cluster} from the
  first stage of the fit to its end, and its data are dropped there when
  the fit ends.

  \strong{What runs where.} Every worker reads its tissues (\code{reader}
  once per tissue) and sends the driver a subsample of each: for every
  tissue its own draw of \code{ceiling(subsample / length(tissues))} items,
  seeded by the tissue's name and \code{seed}, so that the subsample is the
  same items for any number of workers. From the subsample the driver
  chooses the scaling, the rotation (its axes from the start's classes on
  the subsample; the workers take their items onto them with the function
  \code{zephor()} and \code{predict()} use), the groups (\code{"auto"}),
  the bandwidths (the rule
  of \code{\link{zephor}}, its rate taken from the number of all items),
  the grid's range (the subsample's tail quantiles, the extremes of all
  items) and the bins, and fits the start model; the workers bin their
  items natively and apply the start model to them. In every outer
  iteration each worker adds up its shard's binned class weights, the
  driver adds the shards' sums in shard order, smooths them into densities
  and sends them back, and each worker runs the membership updates of its
  tissues and returns its part of the objective. The result therefore does
  not depend on the number of workers; where the subsample holds every
  item (small tissues) it equals \code{zephor()} on the items in the order
  of \code{tissues} (its grid and start are then chosen from all items).

  \strong{The reader on the workers.} \code{reader} is serialised with its
  environment: a function defined at the top level sees on the workers
  only its arguments and the packages it calls with \code{::}. Capture
  what it needs, for example
  \code{reader <- local({dir <- "/data"; function(tissue)
  readRDS(file.path(dir, paste0(tissue, ".rds")))})}, or pass it through
  \code{reader_args}.

  \strong{Workers and threads.} The workers load \pkg{ZEPHOR} themselves,
  looking first in the driver's \code{.libPaths()} (those that exist on
  the worker's host), and must have the driver's version. A worker of a
  socket cluster uses one thread by default (see
  \code{\link{zephor_threads}}), so the fit sets the threads of every
  worker: \code{threads}, else the option \code{ZEPHOR.worker_threads},
  else the cores available on the worker's host divided by the cluster's
  workers on that host (at least one). On one machine of \eqn{C} cores,
  \eqn{W} workers of \eqn{C / W} threads each use it all; across nodes, one
  worker per node with the node's cores is the usual choice, and more
  workers per node only help when one process cannot use the node's
  memory or cores. The driver itself does little during the fit (the
  smoothing of the summed weights, a cost of bins squared x classes per
  iteration).

  \strong{Sockets.} Each outer iteration is two rounds between the driver
  and the workers, each sending a few hundred kB at most (the sums and
  densities at the bins of the groups' grids). Over parallel's default
  sockets a reply of that size often waits about 40 ms for the other end's
  delayed acknowledgement (Nagle's algorithm); sockets without that delay
  take a few ms. \code{parallelly::makeClusterPSOCK()} makes them by
  default; with \code{parallel::makePSOCKcluster()}, set
  \code{options(socketOptions = "no-delay")} before making the cluster and
  give the workers the same option, e.g.
  \code{rscript_args = c("-e", shQuote("options(socketOptions = 'no-delay')"))}.

  \strong{Faults.} If a stage fails on a worker (the reader stops, say),
  or a worker dies or its connection breaks, the fit stops with an error
  of class \code{"zephor_shard_error"} whose message names the worker (its
  number in the cluster, pid and host), the stage and the shard with its
  tissues. A worker that dies is noticed as soon as the driver waits for
  it, after the workers before it finish their current stage (at most one
  outer iteration); a worker that stops answering without closing its
  connection is given up after the cluster's timeout
  (\code{parallel::makePSOCKcluster(timeout = )}, 30 days by default: set
  it lower on unreliable nodes). The R session stays usable. After an
  error inside a stage the cluster can be used again; after a lost worker
  it cannot: stop it with \code{parallel::stopCluster()} and make a new
  one.

  \strong{Interrupts.} An interrupt of the driver (Ctrl-C, Esc) stops the
  fit at once and interrupts the current stage of the workers that run on
  the driver's host (by a signal to their pids). Workers on other hosts
  cannot be signalled: they finish their current stage (at most one outer
  iteration). In both cases the next use of the cluster by
  \pkg{ZEPHOR} reads and drops the answers still owed and the data of the
  interrupted fit, so the cluster can be used again.

  \strong{Memory.} The driver holds the subsample, the grid and, at the
  end, the memberships (items x classes; not with \code{collect = FALSE});
  each worker holds its shard's items and the arrays of their fit (about
  250 bytes per item at 10 classes and 12 features). With
  \code{collect = FALSE} a worker keeps the arrays of its shard's fit, but
  not the items it read, until \code{\link{zephor_release}}.
}
\value{
  An object of class \code{"zephor"}, as \code{\link{zephor}} returns:
  the items are in the order of \code{tissues} and, within a tissue, in
  the order the reader returned them (the memberships have no row names);
  the bins of the items stay on the workers, so \code{grid$bin_index} has
  no rows.
  Its element \code{shards} is a data frame with one row per tissue: its
  \code{tissue}, \code{items}, \code{shard} and the worker's \code{pid},
  \code{host} and \code{threads}. With \code{collect = FALSE} it has no
  \code{memberships} and \code{class} but \code{remote} and
  \code{class_counts}, as \code{\link{zephor}} describes.
}
\seealso{\code{\link{zephor}} (its \code{cluster} argument),
  \code{\link{zephor_collect}},
  \code{\link{zephor_threads}}, \code{parallel::makeCluster}}
\examples{
\donttest{
# Three tissues, one file each; two local workers read them.
dir <- tempfile("tissues")
dir.create(dir)
set.seed(1)
for (t in c("a", "b", "c")) {
  cls <- sample(1:2, 150, replace = TRUE)
  x <- cbind(m1 = rnorm(150, mean = 2 * cls), m2 = rnorm(150, mean = -cls))
  saveRDS(x, file.path(dir, paste0(t, ".rds")))
}
reader <- local({
  d <- dir
  function(tissue) readRDS(file.path(d, paste0(tissue, ".rds")))
})
cl <- parallel::makePSOCKcluster(2)
fit <- zephor_shards(cl, reader, c("a", "b", "c"), n_classes = 2,
                     threads = 1, verbose = FALSE)
parallel::stopCluster(cl)
fit$proportions
fit$shards
unlink(dir, recursive = TRUE)
}
}
\keyword{models}
\keyword{cluster}
