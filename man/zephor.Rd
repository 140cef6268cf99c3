\name{zephor}
\alias{zephor}
\title{Fit the mixed-membership model from a data matrix}
\description{
  Bins the features, chooses bandwidths, starts the memberships, and runs
  the outer iterations of the native fit (\code{\link{ebmme_cpp_binned}})
  in one native call until it converges; returns an object of class \code{"zephor"} with
  the memberships, the class proportions of every tissue, the class
  densities and everything needed to apply the fit to new items
  (\code{\link{predict.zephor}}).
}
\usage{
zephor(x, tissue, n_classes, groups = NULL, bins = NULL, bandwidth = NULL,
       init = "kmeans", n_inner = 10, max_outer = 100, tol = 1e-5,
       n_starts = 1, verbose = interactive(), accelerate = FALSE)
}
\arguments{
  \item{x}{numeric matrix or data frame, items in rows, features in
    columns. Column names are kept (\code{V1}, \code{V2}, \ldots when there
    are none), and so are row names; a name that is empty or given twice
    is refused, since features are matched by name. No value may be \code{NA}, \code{NaN}
    or infinite.}
  \item{tissue}{one label per item, of any type (factor, character,
    integer, \ldots). Tissues keep their labels in every result; a factor
    keeps its level order, other types are sorted. A factor level without
    items is refused.}
  \item{n_classes}{number of classes, a whole number between 1 and the
    number of items.}
  \item{groups}{feature groups, as in \code{\link{bin_features}}: a list of
    column numbers or names (every column in exactly one group), or one
    label per column. Given its class, an item's groups are independent;
    features in one group are smoothed jointly. Default: every feature its
    own group. A group is named by its features joined with \code{":"}.}
  \item{bins}{bins per axis: \code{NULL} for the default rule, one number,
    one per feature, or one per group (for all axes of the group). The
    default makes a bin at most half a bandwidth wide (bins = 2 x range /
    bandwidth), with at least 10 and at most 100 bins for a single feature
    and at most \code{floor(1024^(1/d))} per axis of a group of \eqn{d}
    features (32 for a pair), so that no group has more than 1024 bins:
    the density stage costs the square of the bins of the largest group.
    At most 100,000 bins per axis are accepted.}
  \item{bandwidth}{standard deviation of the Gaussian smoothing kernel, in
    the units of the features: \code{NULL} for the default rule, one
    number, one per feature or one per group, or \code{"cv"} (see
    Details). The default is \code{\link[stats]{bw.nrd0}} of every feature
    (Silverman's rule of thumb), times \eqn{n^{1/5 - 1/(d+4)}}{n^(1/5 -
    1/(d+4))} for a feature of a group of \eqn{d} features (the rate of the
    \eqn{d}-dimensional normal-reference rule), and never less than one bin
    width. The kernel is diagonal within every group.}
  \item{init}{the start: \code{"kmeans"} (\code{\link[stats]{kmeans}} with
    5 random starts on the standardised features, softened to
    \eqn{0.7 + 0.3/K} on the cluster and \eqn{0.3/K} on every other class,
    so that no class starts empty or certain; with more than 20,000 items,
    k-means runs on a random subsample of 20,000 items, standardised with
    the means and standard deviations of all items, and every item then
    goes to its nearest centre, so that the start stays a small part of a
    large fit; the subsample is drawn with R's random-number generator, so
    the same seed gives the same start), \code{"random"} (every
    item's memberships drawn from a flat Dirichlet), one class label per
    item (whole numbers 1 to \code{n_classes}, or any labels, taken in
    sorted order; softened like k-means), or an items x classes matrix of
    memberships (non-negative, every row summing to 1). A start in which
    every item has the same memberships is refused: it is a symmetric
    fixed point of the updates, all classes would stay identical.}
  \item{n_inner}{membership updates per outer iteration (at least 1, at
    most 1,000,000).}
  \item{max_outer}{largest number of outer iterations (at least 1, at most
    1,000,000).}
  \item{tol}{the fit stops after the first outer iteration whose
    convergence criterion (see Details) is below \code{tol}; \code{tol = 0}
    runs all \code{max_outer} iterations.}
  \item{n_starts}{number of starts (\code{init} \code{"kmeans"} or
    \code{"random"} only); each is run to convergence and the one with the
    largest final objective is kept (the first one on a tie). At most
    10,000.}
  \item{verbose}{\code{TRUE} prints one line per outer iteration: the
    iteration, the objective and its change, the criterion, the elapsed
    time and an estimate of the time left (from the rate at which the
    criterion falls, at most what \code{max_outer} leaves), and before
    them, for a k-means start on a subsample, one line with its time.
    \code{FALSE} prints nothing at all.}
  \item{accelerate}{\code{TRUE} speeds the outer iterations up by squared
    extrapolation of the memberships (see Details); \code{FALSE} runs the
    plain iterations.}
}
\details{
  \strong{Outer iterations.} Each outer iteration is what one call of
  \code{\link{ebmme_cpp_binned}} with \code{n_outer = 1} does: one density
  stage followed by \code{n_inner} membership updates, starting from the
  memberships the previous iteration left. All of them run in one native
  call (see \code{\link{ZEPHOR}}), which also computes the objective and
  the criterion and prints the progress lines; the memberships after
  \eqn{T} iterations are identical to those of one call of
  \code{ebmme_cpp_binned} with \code{n_outer = T}. The
  prior is \code{alpha = rep(1, n_classes)}.

  \strong{Objective.} After outer iteration \eqn{t} the objective is the
  log-likelihood of the items
  \deqn{\sum_i \log \sum_c \bar\pi(t_i, c) \prod_g
    \frac{s(b_{ig}, g, c)}{Z(g, c)},}{sum_i log sum_c pi(t_i, c) prod_g
    s(b_ig, g, c) / Z(g, c),}
  where \eqn{s} are the class densities of that iteration's density stage
  (\code{fs_binned}), \eqn{b_{ig}}{b_ig} the bin of item \eqn{i} in group
  \eqn{g}, \eqn{Z(g, c) = V_g \sum_b s(b, g, c)}{Z(g, c) = V_g sum_b s(b,
  g, c)} with \eqn{V_g} the volume of one bin of the group (so that every
  density integrates to 1 over its group's grid), and \eqn{\bar\pi(k,
  c)}{pi(k, c)} the posterior-mean proportion of class \eqn{c} in tissue
  \eqn{k} after the iteration's updates (\code{a[c, k] / sum(a[, k])}). It
  is evaluated from the fit's \code{f} (the product over groups) and redone
  in the log domain for the items whose sum under- or overflows, so it is
  finite for ordinary data. If the product under- or overflows for every
  class of an item, the native update cannot normalise its memberships
  (they become \code{NaN}); \code{zephor()} then stops and says so: put
  features together in fewer groups.

  \strong{Convergence.} The criterion after outer iteration \eqn{t \ge 2}
  is the larger of the largest absolute change of any tissue's class
  proportion and the relative change of the objective,
  \eqn{|O_t - O_{t-1}| / |O_t|}, both against iteration \eqn{t-1}.

  \strong{Acceleration.} With \code{accelerate = TRUE} the outer
  iterations run in cycles of three. From the memberships \eqn{p_0} of a
  cycle's start, two plain iterations give \eqn{p_1 = F(p_0)} and
  \eqn{p_2 = F(p_1)}; with \eqn{r = p_1 - p_0} and \eqn{v = p_2 - 2p_1 +
  p_0}, the memberships jump to \eqn{p_0 - 2\alpha r + \alpha^2 v}{p_0 -
  2 alpha r + alpha^2 v}, \eqn{\alpha = -\|r\| / \|v\|}{alpha =
  -|r| / |v|} (at most \eqn{-1}, which gives \eqn{p_2}, and at least
  \eqn{-m}, where \eqn{m} starts at 1, is multiplied by 4 whenever a step
  reaches it and divided by 4, down to 1, when one is undone), negative
  memberships cut to 0 and every item's renormalised; the third iteration
  starts from there. The jump is kept if that iteration moves the
  memberships (in squared distance) no more than the second plain one
  moved them; otherwise the cycle's result is \eqn{p_2} and the next
  cycle starts from it (the row of the undone iteration stays in the
  trace). A fixed point of the plain iterations is one of the accelerated
  ones, and on ordinary data the fit gets there in far fewer iterations:
  the objective is not guaranteed to grow at every plain iteration, which
  is why the safeguard looks at how far the memberships move instead.
  Only an iteration that started from the memberships of the iteration
  before it (not the third of a cycle, nor the first after an undone one)
  can meet the convergence criterion. Every row counts towards
  \code{max_outer}.

  \strong{Bandwidth by cross-validation.} With \code{bandwidth = "cv"} the
  default bandwidths (above) are multiplied by each of the scales 0.5,
  0.75, 1, 1.5 and 2. For every scale the items are split into 5 folds
  within every tissue (a tissue of one item is never held out); the model
  is fitted on 4 folds (from the start drawn once for all items, with the
  same \code{n_inner}, \code{max_outer} and \code{tol}) and the held-out
  fold is scored by \code{\link{predictlogsum}} against that fit's
  densities: the score is the held-out items' log-likelihood as in the
  objective. The grid is the one of the default bandwidths for every
  scale. The scale with the largest total score is used for the final
  fit; the table is kept in \code{cv}. This costs 25 fits.

  \strong{Drift.} On small data (a few hundred items or fewer per class)
  the kernel densities follow the memberships closely, so the classes can
  keep drifting slowly after the memberships have nearly settled: the
  criterion then falls slowly or levels off above \code{tol}, and the fit
  may end at \code{max_outer} with \code{converged = FALSE}. Look at the
  trace (\code{fit$trace} or \code{plot(fit, type = "trace")}): an
  objective that is still rising with proportions that change little is
  drift. Then use wider bandwidths (a larger \code{bandwidth}, or
  \code{"cv"}), fewer bins, or accept the fit after the objective has
  flattened (a larger \code{tol} or a smaller \code{max_outer}).

  \strong{Reproducibility.} The k-means and random starts and the folds
  use R's random-number generator: after \code{set.seed()} two calls give
  identical objects, except for \code{timings}, the only element that
  holds wall-clock times.

  All arguments are checked in R before any native call; a bad argument
  stops with a message that names it and, for data, the offending rows or
  columns.
}
\value{
  An object of class \code{"zephor"}, a list with elements
  \item{memberships}{items x classes matrix of memberships (rows sum to 1),
    row names from \code{x}, column names the class names.}
  \item{class}{factor: the most likely class of every item (first on a
    tie), named by the rows of \code{x}.}
  \item{proportions}{tissues x classes: posterior-mean class proportions,
    tissue labels as row names.}
  \item{dirichlet}{tissues x classes: the Dirichlet posterior parameters
    (the native \code{a}, transposed); \code{proportions} is each row
    divided by its sum.}
  \item{alpha}{the Dirichlet prior, one value per class.}
  \item{densities}{list with one matrix per feature group, named by the
    group: bins of the group x classes, the class density per unit of the
    group's features at every bin centre, normalised to integrate to 1 over
    the grid. Bin \eqn{b} of a group lies at row \eqn{b} of
    \code{grid$bin_coords} (the group's columns); the first feature varies
    fastest.}
  \item{bin_densities}{bins x groups x classes array: the class densities
    at every bin of every group as the fit's last density stage left them,
    before the normalisation of \code{densities} (the native
    \code{fs_binned}); \code{\link{predict.zephor}} scores new items with
    them, \code{dirichlet} and \code{alpha}. Rows beyond a group's bins
    are not used.}
  \item{grid}{the \code{\link{bin_features}} result of \code{x}: bins,
    breaks, bin centres and groups (named).}
  \item{bandwidth}{kernel bandwidth of every feature, named.}
  \item{bins}{bins per axis of every feature, named.}
  \item{kernel_precision}{the kernel precision matrix given to the native
    fit.}
  \item{trace}{data frame with one row per outer iteration of the kept
    start: \code{iteration}, \code{objective}, \code{change} (of the
    objective), \code{prop_change} (largest change of a proportion) and
    \code{criterion}, all against the row before; with \code{accelerate =
    TRUE} also \code{step}, a factor: \code{"plain"}, \code{"extrapolated"}
    or \code{"undone"}.}
  \item{objective}{the final objective.}
  \item{converged}{\code{TRUE} if the criterion fell below \code{tol}
    before \code{max_outer} was reached.}
  \item{iterations}{number of outer iterations of the kept start.}
  \item{start, starts}{which start was kept, and a data frame of the
    final \code{objective}, \code{iterations} and \code{converged} of
    every start.}
  \item{cv}{\code{NULL}, or with \code{bandwidth = "cv"} a data frame: the
    \code{scale}, the held-out log-likelihood of every fold
    (\code{fold1}, \ldots), their \code{total} and the \code{chosen}
    scale.}
  \item{tissue}{factor: the tissue of every item.}
  \item{tissues, classes}{tissue labels and class names. Classes are
    named \code{"1"}, \ldots, \code{"K"}; their numbering is arbitrary
    (\code{\link{match_classes}} lines them up with known classes).}
  \item{n_items}{number of items.}
  \item{settings}{\code{n_inner}, \code{max_outer}, \code{tol},
    \code{n_starts}, the kind of start (\code{"kmeans"},
    \code{"random"}, \code{"labels"} or \code{"matrix"}) and
    \code{accelerate}.}
  \item{timings}{wall-clock seconds: \code{total}, per start
    (\code{starts}) and per outer iteration of the kept start
    (\code{iterations}).}
  \item{call}{the call.}
}
\seealso{\code{\link{predict.zephor}}, \code{\link{summary.zephor}},
  \code{\link{plot.zephor}}, \code{\link{ebmme_cpp_binned}},
  \code{\link{ZEPHOR-package}}}
\examples{
set.seed(1)
cls <- rep(1:2, c(150, 100))
x <- cbind(m1 = rnorm(250, mean = 2 * cls), m2 = rnorm(250, mean = -cls))
tissue <- rep(c("healthy", "tumour"), c(130, 120))
fit <- zephor(x, tissue, n_classes = 2, verbose = FALSE)
fit
table(fit$class, cls)
head(fit$trace)
}
\keyword{models}
\keyword{cluster}
