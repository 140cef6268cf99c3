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
zephor(x, tissue, n_classes, groups = "auto", rotate = NULL, bins = NULL,
       bandwidth = NULL, alpha = 1.5, init = "auto", n_inner = 10,
       max_outer = 500, tol = 1e-5, n_starts = NULL, verbose = interactive(),
       accelerate = FALSE, cluster = NULL, collect = TRUE, shares = FALSE)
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
    number of items; or several distinct counts (for example \code{2:12}):
    every count is fitted and scored out of sample, and a class is added
    while the held-out log-likelihood gain over the count before stands
    out of its noise and the new count's two most overlapping classes do
    not look like one class's two modes (see Details); the fit of the count kept is returned,
    with the table of every count's scores in \code{selection}.}
  \item{groups}{feature groups, as in \code{\link{bin_features}}: a list of
    column numbers or names (every column in exactly one group), or one
    label per column. Given its class, an item's groups are independent;
    features in one group are smoothed jointly. \code{NULL}: every feature
    its own group. A group is named by its features joined with
    \code{":"}. The default \code{"auto"} pairs features that are strongly
    correlated within the classes of the start, and in a rotated fit axes
    whose correlations within those classes carry much information (see
    Details); the pairs are printed (with \code{verbose}) and kept in
    \code{grouping}. In a
    rotated fit (see \code{rotate}) groups are groups of axes (named
    \code{axis1}, \ldots).}
  \item{rotate}{whether the fit runs on the axes of the pooled
    within-class covariance of the start's classes instead of on the
    features (see Details): \code{TRUE}, \code{FALSE}, or the
    \code{rotation} of another fit, whose axes are then used as they are
    (the start is still drawn). The default \code{NULL} rotates when
    \code{groups = "auto"} and \code{bandwidth} is not given as numbers
    (groups and bandwidths given by the user refer to features), and when
    there are at least two features. In a rotated fit \code{groups},
    \code{bins}, \code{bandwidth} and everything reported per feature
    (\code{grid}, \code{densities}, \code{bandwidth}, \code{bins},
    \code{outside}, \code{scaling}, plots and \code{as.data.frame})
    refer to the axes; \code{rotation$loadings} says how they are made of
    the features.}
  \item{bins}{bins per axis: \code{NULL} for the default rule, one number,
    one per feature, or one per group (for all axes of the group). The
    default makes a bin at most half a bandwidth wide (bins = 2 x range /
    bandwidth), with at least 10 and at most 100 bins for a single feature
    and at most \code{floor(1024^(1/d))} per axis of a group of \eqn{d}
    features (32 for a pair), so that no group has more than 1024 bins:
    the density stage costs the square of the bins of the group. The bins
    span the grid's range (see Details), not always the whole data. When
    the smoothing would cost more than \eqn{10^8} kernel evaluations per
    outer iteration, a message gives the estimated time and how to reduce
    it. At most 100,000 bins per axis are accepted.}
  \item{bandwidth}{standard deviation of the Gaussian smoothing kernel, in
    the units of the features: \code{NULL} for the default rule, one
    number, one per feature or one per group, or \code{"cv"} (see
    Details). The default is 2 times \code{\link[stats]{bw.nrd0}} of every
    feature (Silverman's rule of thumb), times \eqn{n^{1/5 - 1/(d+4)}}{n^(1/5 -
    1/(d+4))} for a feature of a group of \eqn{d} features (the rate of the
    \eqn{d}-dimensional normal-reference rule), and never less than one bin
    width. The factor 2 was chosen for recovering classes on a panel of
    labelled data sets (see Details): the rule of thumb itself is made for
    estimating one density and splits classes into sub-modes. In a rotated
    fit the rule takes, instead of the overall spread of an axis, its
    pooled within-class standard deviation \eqn{s_w} (from the start's
    classes): \eqn{2 \times 0.9 s_w n^{-1/(d+4)}}{2 x 0.9 s_w n^(-1/(d+4))},
    since along an axis on which the classes lie apart the overall spread
    is mostly their distance. The kernel is
    diagonal within every group, except for the pairs of
    \code{groups = "auto"}.}
  \item{alpha}{the Dirichlet prior of every tissue's class proportions: one
    positive number for all classes, or one per class. It reaches the
    native fit as given; the posterior of a tissue is \code{alpha} plus its
    items' summed memberships, so a smaller value shrinks the proportions of
    small tissues less towards equal shares. The default 1.5 was chosen on
    the panel for the tissues' shares of items (see \strong{The prior} in
    Details).}
  \item{init}{the start: \code{"auto"} (the default: the kind of start,
    \code{"gmm"}, \code{"kmeans"} or \code{"sphered"}, chosen by a short
    trial of the fit, see \strong{The choice of start} in Details; where
    nothing is tried, \code{"gmm"}), \code{"gmm"} (the memberships of a
    Gaussian mixture with a covariance per class, fitted by EM on the
    standardised features of at most 5,000 randomly chosen items, started
    from k-means classes, see Details; every item gets its posterior under
    that mixture, softened to \eqn{0.7 p + 0.3/K}), \code{"kmeans"}
    (\code{\link[stats]{kmeans}} with
    5 random starts on the standardised features, softened to
    \eqn{0.7 + 0.3/K} on the cluster and \eqn{0.3/K} on every other class,
    so that no class starts empty or certain; with more than 20,000 items,
    k-means runs on a random subsample of 20,000 items, standardised with
    the subsample's means and standard deviations, and every item then
    goes to its nearest centre in those units, so that the start stays a small part of a
    large fit; the subsample is drawn with R's random-number generator, so
    the same seed gives the same start), \code{"sphered"} (k-means as for
    \code{"kmeans"}, on the standardised features whitened by their
    overall covariance plus \eqn{10^{-3}}{1e-3} on its diagonal, so that
    classes lying apart across a narrow correlated ridge lie far apart;
    other items go to the nearest centre in the whitened units),
    \code{"random"} (every
    item's memberships drawn from a flat Dirichlet), one class label per
    item (whole numbers 1 to \code{n_classes}, or any labels, taken in
    sorted order; softened like k-means), or an items x classes matrix of
    memberships (non-negative, every row summing to 1). A start in which
    every item has the same memberships is refused: it is a symmetric
    fixed point of the updates, all classes would stay identical.}
  \item{n_inner}{membership updates per outer iteration (at least 1, at
    most 1,000,000).}
  \item{max_outer}{largest number of outer iterations (at least 1, at most
    1,000,000). A fit that reaches it without converging warns (unless
    \code{tol = 0}). The default of 500 is several times what every fit of
    the panel needed.}
  \item{tol}{the fit stops after the first outer iteration whose
    convergence criterion (see Details) is below \code{tol}; \code{tol = 0}
    runs all \code{max_outer} iterations.}
  \item{n_starts}{number of starts (\code{init} \code{"auto"},
    \code{"gmm"}, \code{"kmeans"}, \code{"sphered"} or \code{"random"}
    only; with \code{"auto"} every start is of the kind chosen); each is run to convergence and the one with the
    largest final objective is kept (the first one on a tie). At most
    10,000. The default \code{NULL} gives a small fit several starts
    (see \strong{Several starts} in Details): with \code{init}
    \code{"auto"}, \code{"gmm"}, \code{"kmeans"} or \code{"sphered"}
    and two or more classes, \eqn{\min(8, \lfloor 48000 / (n K)
    \rfloor)} starts for \eqn{n} items and \eqn{K} classes, at least
    one: 8 up to 6,000 items x classes, one beyond 24,000, with or
    without a \code{cluster}. Random and given starts and
    \code{\link{zephor_shards}()} fits keep one start.}
  \item{verbose}{\code{TRUE} prints one line per outer iteration: the
    iteration, the objective and its change, the criterion, the elapsed
    time and an estimate of the time left (from the rate at which the
    criterion falls, at most what \code{max_outer} leaves), and before
    them, for a k-means or mixture start on a subsample, one line with its
    time.
    \code{FALSE} prints nothing at all.}
  \item{accelerate}{\code{TRUE} speeds the outer iterations up by squared
    extrapolation of the memberships (see Details); \code{FALSE} runs the
    plain iterations.}
  \item{cluster}{\code{NULL} (the fit runs in this session), or a cluster
    of the \pkg{parallel} package (\code{parallel::makeCluster()} and the
    like) on whose workers the outer iterations run, the items split into
    shards of whole tissues, one per worker (see Details). One count of
    classes only, and the plain iterations (\code{accelerate = FALSE}).}
  \item{collect}{with \code{cluster}: \code{TRUE} brings the memberships
    back into the result at the end; \code{FALSE} leaves them on the
    workers, for fits whose memberships this session cannot or need not
    hold (see \code{\link{zephor_collect}}).}
  \item{shares}{\code{TRUE} adds \code{shares} to the result: every
    tissue's share of items by class from one more pass of the fit (see
    \strong{Value}). The pass costs about one outer iteration, more than
    the fit's own fixed costs together on millions of items, so it is not
    made unless asked for. With several counts in \code{n_classes} every
    count's fit makes it.}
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
  prior is \code{alpha} (\code{rep(1.5, n_classes)} by default).

  \strong{Units.} The native fit runs on standardised features:
  \eqn{(x - m) / s} with \eqn{m} the median and \eqn{s} the interquartile
  range over 1.349 of every feature (its standard deviation, then its
  largest absolute value, then 1 where that is 0), rounded to
  \eqn{10^{-10}}. So multiplying the data by any legal factor (\code{1e150}
  or \code{1e-150}) gives the same classes and memberships, and the product
  of the densities over many groups stays far from under- and overflow.
  Everything reported is in the units of \code{x}: \code{bandwidth},
  \code{grid} (breaks, bin centres and widths), \code{kernel_precision},
  \code{densities} (per unit of the group's features) and the objective
  (which shifts by \eqn{-n \sum_f \log s_f}{-n sum_f log s_f}); only
  \code{bin_densities} hold the standardised fit's densities, and \code{scaling} holds
  \eqn{m} and \eqn{s}.

  \strong{Large inputs.} With more than 100,000 items, the statistics taken
  before the grid (\eqn{m} and \eqn{s}, the default bandwidths' spreads,
  the grid's range between its extreme order statistics, the rotation, the
  pairs of \code{groups = "auto"} and the start's k-means or mixture) come
  from one random subsample of 100,000 items, drawn with R's random-number
  generator (so \code{set.seed()} repeats the fit); the bandwidths' rate and
  the grid's outer limits (the smallest and largest values) still use all
  items, and every item is binned. Their sampling error is a
  small part of a bandwidth, while on all items these statistics cost more
  than the fit's own iterations. With a k-means, mixture or sphered start
  (\code{init = "auto"} included), the start memberships are given to the
  subsample's items only: the first outer iteration's density stage
  smooths their binned memberships instead of those of all items, and its
  first membership update takes every tissue's items times the mean start
  memberships of its items in the subsample (of the whole subsample for a
  tissue it missed) as the tissue's counts. That iteration is counted and
  timed as the others are; from there on the iterations are as described
  above. Given starts (labels or a matrix) and \code{init = "random"}
  start from the memberships of every item, as smaller inputs do. No standardised copy of \code{x} is made
  (a rotated fit holds its items on the axes, an array the size of \code{x}).

  \strong{Grid.} Every feature's bins span, not its whole range, but the
  values between its order statistics \eqn{k + 1} and \eqn{n - k}, with
  \eqn{k} = \code{max(1, floor(0.001 n))} (0 for ten items or fewer),
  widened by 4 bandwidths on either side and never beyond the data. One
  extreme value (a 1e4 among values near 5) therefore cannot squeeze every
  other item into one bin. Items beyond the grid are put into its edge
  bins, as by \code{\link{bin_features}}, and counted per feature in
  \code{outside}.

  \strong{The rotation.} Given its class, an item's groups are independent
  in the model; real classes have features that vary together within them
  (the size of a crab, the length and width of a petal), and then the
  product of per-feature densities counts the same evidence several times
  and loses the classes' shape. A rotated fit (the default) first
  standardises the features (see Units), takes the classes of the start
  (the most likely class of every item), pools their covariances, and
  rotates the standardised features into the eigenvectors of that pooled
  covariance, sorted by decreasing within-class variance. Axis \eqn{j} of
  an item is \eqn{(\sum_f L_{fj} (x_f - m_f) / s_f - c_j) / d_j}{(sum_f
  L[f, j] (x_f - m_f) / s_f - c_j) / d_j} with \eqn{L} =
  \code{rotation$loadings} (orthonormal columns; the largest loading of
  every axis is positive) and \eqn{c_j}, \eqn{d_j} the axis's mean and
  standard deviation over the items (\code{axis_centre},
  \code{axis_scale}), rounded to \eqn{10^{-10}}: one product of the
  standardised items with \eqn{L}, and the fit runs on the axes as they
  are. Classes that share one covariance shape are
  uncorrelated on these axes, which the model can follow, whatever their
  correlations on the features. The fit then runs on the axes as on
  features (its own scaling, grid and bandwidths), and
  \code{\link{predict.zephor}} and \code{\link{zephor_dependence}} take
  new items through the same rotation. The rotation costs one
  \eqn{p \times p}{p x p} covariance and one product of the items with
  \eqn{L}. The objective and \code{logLik} stay in the features' units
  (they add \eqn{n \log|\det|}{n log|det|} of the map from the features
  to the axes), so that fits with and without the rotation compare. The
  rotation is the same for any order or units of the features. Since the
  axes are uncorrelated within the start's classes, \code{"auto"} rarely
  pairs axes.

  \strong{groups = "auto".} Given its class, an item's groups are
  independent in the model, so strongly correlated features in separate
  groups count the same evidence twice. \code{"auto"} pairs features
  greedily, the most correlated pair first, each feature in at most one
  pair, while the absolute correlation within the classes of the first
  start (pooled over the classes) is above 0.7. A pair's kernel follows its within-class
  correlation (kernel covariance \eqn{D R D}, \eqn{D} the two bandwidths,
  \eqn{R} the correlation). Groups stay at two features: a pair has up to
  32 x 32 bins. With the k-means start it did not beat single-feature
  groups on the panel (below). With the mixture start, whose classes show
  the within-class correlations, it recovers classes that lie apart across
  correlated pairs, which neither does alone, so both are the default.

  On the axes of a rotated fit (below) the pooled within-class
  correlations are 0 by construction, but classes whose covariance shapes
  differ keep their own correlations, which cancel in the pool. There
  \code{"auto"} pairs axes, greedily in the same way, while the Gaussian
  mutual information within the start's classes, \eqn{-\sum_k w_k \log(1
  - r_k^2) / 2}{-sum_k w_k log(1 - r_k^2) / 2} (\eqn{w_k} the share and
  \eqn{r_k} the correlation of class \eqn{k}, classes of fewer than five
  items left out), is above 0.2 nats per item: what a joint density of
  the pair gains over two separate ones if the classes were Gaussian. A
  pair's kernel stays round. On the panel's five seeds the threshold
  gave, for the mean ARI of the real sets, 0.755 at 0.06, 0.748 at 0.1,
  0.761 at 0.15, 0.762 at 0.2 and 0.760 at 0.3, against 0.756 without
  pairs (ais 0.92 against 0.90, crabs 0.36 against 0.34, the skewed
  simulation 0.971 against 0.967, the others within 0.01); lower
  thresholds pair weakly correlated axes of iris and crabs and lose
  there. Pairs cost time on the small sets (oliveoil 0.2 against 0.1
  seconds), none were formed on the cytometry data or the correlated
  simulation.

  \strong{The choice of start.} The kernel fit stays in the basin its
  start chose, and a rotated fit takes its axes from the start's classes,
  so a poor start costs twice; no one kind of start was best on the panel
  (below). With \code{init = "auto"} (the default) the mixture, k-means
  and sphered k-means starts are each fitted for 5 outer iterations, each
  with the rotation and groups of its own classes, on the items (on a
  random subsample of 2,000 of them beyond 2,000), and their
  log-likelihoods per item compared (in the features' units, so fits of
  different rotations compare). The mixture is kept unless another kind
  is higher by more than 0.1 nats per item, and then the highest is taken;
  \code{fit$start_choice} keeps the trial. The margin is there because a
  different rotation and grid alone move the log-likelihood of the same
  classes by up to about 0.03 per item (the cytometry data, where the
  k-means start is higher by that much but recovers the gated populations
  less well: ARI 0.81 against 0.93), while on crabs the sphered start is
  higher by 0.3 to 0.6 and recovers the species and sexes (0.70 against
  0.33); on the panel's splits the trial's ranking after 5 iterations was
  the ranking of the converged fits, and margins of 0.05 to 0.1 gave the
  same mean ARI. Every trial starts from the same random state and the
  fit then starts from it again, so a fit that keeps the mixture is the
  fit of \code{init = "gmm"} with the same seed. Nothing is tried (the
  mixture starts the fit) with one class, one feature, \code{rotate =
  FALSE} (or a call that names groups or bandwidths, which fits the
  features), \code{bandwidth = "cv"}, or a range of
  \code{n_classes}; with \code{cluster} the trials run in this session,
  so that the fit starts as without a cluster. On the panel (five seeds, against \code{init =
  "gmm"} in the same run, \code{bench/quality.R}): mean ARI on the real
  sets 0.838 against 0.762 (the Gaussian mixture 0.706): crabs 0.69
  against 0.36 (the Gaussian mixture 0.52), iris 0.86 against 0.81
  (0.90), ais, oliveoil and the cytometry data unchanged (0.92, 0.79,
  0.93); the skewed simulation 0.978 against 0.971, the correlated one
  and the small tissues unchanged. The trials cost one fit of 5
  iterations per kind on at most 2,000 items: on the panel the fits took
  0.05 to 0.6 seconds (0.02 to 0.3 with the mixture alone), still below
  the Gaussian mixture on every set of more than 1,000 items; on 10^6
  items of 6 features and 4 classes about 0.2 to 0.4 seconds more.

  \strong{Several starts.} The mixture and k-means find the same
  solution from every draw of the same items, so a start after the first
  fits its start model (of the kind chosen, on the standardised
  features) to a bootstrap resample of the items the first was fitted
  to, and applies it to every item; the rotation and groups stay those
  of the first start. A resample on which the start cannot be fitted
  (fewer distinct items than classes) draws it from all the items. Every
  start runs to convergence and the highest final objective is kept
  (\code{fit$starts} has them all). An extra start costs about one start
  model and one fit, so the default gives them to small fits only (see
  \code{n_starts}). On the panel (\code{bench/quality.R}, five seeds,
  the old default of one start beside the new in the same run), the
  extra starts reach a higher log-likelihood on oliveoil (ARI 0.79 to
  0.87, the per-tissue shares' error 0.034 to 0.012) and change no
  other set's classes (the same optimum from every start); the fits
  took 0.3 to 2.2 seconds on oliveoil (the Gaussian mixture 1.3), and on
  the sets of more than 1,000 items stayed below the Gaussian mixture
  (the cytometry data 0.90 against 2.5 seconds, with 3 starts; the
  correlated simulation 0.74 against 0.90, with 8). Drawing the later
  starts from all the items (the same solution every time) or from half
  of them (ARI 0.83 on oliveoil with 8 starts) did less. Choosing the
  number of classes gives every count's fit the same budget by its own
  items x classes (the folds start from that fit).

  \strong{The mixture start.} k-means sees round clusters only: classes
  that lie side by side across a narrow correlated ridge are cut along the
  ridge, and the fit does not leave such a start. \code{init = "gmm"} runs
  EM for a Gaussian mixture with a full covariance per class (diagonal
  beyond 15 features) on a standardised random subsample of at most 5,000
  items, from the best of several starts by likelihood: k-means (5 random
  starts), k-means on the sphered features (whitened by their overall
  covariance, where classes apart across a ridge lie far apart), and
  k-means solutions of one random start each: three, or as many as 19
  where their trial iterations cost little (at most \eqn{6 \times
  10^7}{6e7} items x classes x features^2 x iterations in all: on 5,000
  items of 12 features and 10 classes that is three, on every set of the
  panel 19); each gets 10 iterations and the best goes on to at most 50.
  EM from k-means ends in a different local optimum from run to run, and
  the kernel fit stays near the one its start found: on the panel the
  extra starts raised iris from 0.73 to 0.81 and oliveoil from 0.76 to
  0.79 (below). Every covariance is shrunk towards the
  overall variances by one pseudo-item and has \eqn{10^{-3}} added to its
  diagonal, so that constant features, duplicated rows or more classes
  than distinct rows never make it singular (where k-means cannot start,
  the surplus classes start at random items). Beyond 5,000 items every
  item then gets its posterior in one pass.

  \strong{Choosing the number of classes.} With several counts in
  \code{n_classes} every count is fitted with the same settings (with
  \code{groups = "auto"} the pairs are chosen once, from the start of the
  middle count) and scored out of sample. The items are dealt to five
  folds within every tissue (a tissue of one item is never held out),
  the same folds for every count; each fold is refitted on the other
  items, on the count's own grid and kernel, starting from the count's
  fitted memberships for at most 100 outer iterations, and its items are
  scored by the refitted densities (normalised as in the objective) and
  their tissue's proportions. The held-out log-likelihood \eqn{H_K}{H_K}
  sums these scores over the items held out. The counts are then taken in
  increasing order: the next count is taken while its gain over the count
  before, \eqn{G_K = H_K - H_{K-1}}{G_K = H_K - H_(K-1)}, exceeds
  \eqn{z} times its standard error \eqn{s(G_K)}{s(G_K)}, which is
  \eqn{\sqrt{m}}{sqrt(m)} times the standard deviation of the \eqn{m}
  items' differences between the two counts' scores; the first count
  whose gain does not ends the choice, and the count before it is kept.
  A step is also refused when the larger count's most overlapping pair of
  classes looks like one class's two modes (see \code{overlap} and
  \code{tissue_spread} below); \code{print()} says so when that ended the
  choice.
  \eqn{z = \Phi^{-1}(1 - 0.05 / (c - 1))}{z = qnorm(1 - 0.05 / (c - 1))} for
  \eqn{c} counts (2.58 for \code{2:12}), so that the chance of adding
  even one class for noise is at most 5\% over the steps. Out of sample, a
  class split into overlapping sub-modes still scores better, as a kernel
  density of more components would, so the largest score runs off; what
  tells a class from a sub-mode is whether its gain stands out of the
  items' spread. Since every count is scored on the same items, the spread
  between items cancels in the difference, whose noise is far below that
  of either total.

  The labelled data of the panel (below; 8 sets, 5 seeds, counts 2 to 12)
  show what such a rule can and cannot do. This rule found the true count
  in 24 of 40 runs, on four sets (iris and the three simulations) in at
  least 3 of 5 seeds, and was within two classes of it in 38 runs (at most
  four away). The rule of the version before (the fewest classes whose
  held-out score is within two standard errors of the best total) found it
  in 21 of the same runs, also on four sets, and was within two in 33; one
  standard error found it in 19, within two in 32; the largest held-out
  score in 8, up to nine away; the ICL of the in-sample fit (\eqn{-2 \log
  L + \mathrm{df} \log n + 2 E}{-2 log L + df log(n) + 2 E}, \eqn{E} the
  entropy of the memberships) in 15, within two in 37; the BIC in 18, up
  to eight away. Over ten seeds the rule found 46 of 80 (the rule before:
  41), within two 77 (68). Thresholds of 1.645, 2, 3 and 4 instead of
  \eqn{z} found 38 to 46 of the 80. These figures are of one start per
  count; with the default starts (every count's fit gets the starts a fit
  of that count alone would, see \code{n_starts}; its folds start from
  that fit) the rule found 26 of the 40 runs, on five sets (the
  cytometry data too), and was within two in all 40 (at most two away:
  ais 2 to 4, oliveoil 7 to 9); over ten seeds 47 of 80, within two 79,
  four sets, at most four away (oliveoil 5 on one seed). The extra starts
  made the choice take 2 to 3 times as long on the small sets (ais 6 to
  13 seconds, oliveoil 12 to 29) and about as long on the cytometry data
  (14 to 15, with at most 3 starts per count). A quarter of that budget for
  the counts' fits (12,000 items x classes x starts) found 24 of 40,
  within two 39, at 1.2 to 1.5 times the time. Where the count is missed, the labels
  are not what the fitted classes show (a label is found by a fit when one
  class holds most of its items and is mostly made of them): on the
  cytometry set (three labels, 3 to 5 chosen) the fit at three classes
  finds two of them, the smallest label (under 1\% of the items) only
  once in ten seeds at any count from 2 to 12, while the largest
  population holds two modes; on the olive oils (nine areas, 5 to 8
  chosen) the fit at nine classes finds seven or eight of the areas; on
  crabs (four groups, 2 to 4 chosen) it finds one to three (see below for
  why); on the athletes' body measures (two sexes, 2 to 4 chosen) further
  classes follow the build of some sports. For comparison, the Gaussian
  mixture's own choice on the same 40 runs (\code{mclust::Mclust(G =
  2:12)}, its default models by BIC; \file{bench/quality.R
  --mclust-select}) found the true count in 15, on three sets (the olive
  oils, the correlated and the small-tissue simulations), and was more
  than two away in 13 (six to nine classes on the cytometry data, eleven
  or twelve for the skewed simulation). Starting every count from the
  fit of the count before with its widest class split in two (keeping
  that fit where its log-likelihood beats the usual start's, or always, or
  the best of three such splits) does not help: it makes the in-sample
  curve all but monotone (5 falls of 400 steps instead of 34), but the
  held-out curve beyond the true count still goes up and down (145 falls
  instead of 161), and the better fits at larger counts pass the step more
  often, mostly by splitting a class into sub-modes; the true count was
  found in 22, 20 and 16 of the 40 runs (within two in 38, 36 and 39;
  over ten seeds the first found 42 of 80 against 46), so every count
  starts as a fit of one count does. Asking as well that a
  step must not lower the held-out log-likelihood less the held-out
  memberships' entropy (an ICL-type demand for separated classes) found
  19 (with the in-sample ICL instead, 17): it gains the cytometry set
  (three on three seeds of five) but stops at two on crabs in every seed
  and on the small-tissue simulation in three, where overlapping classes
  carry much entropy. The folds start near their
  solution and stop after 100 outer iterations, so the whole choice took
  about 1.8 times as long as the fits of the counts 2 to 12 alone (the
  cytometry data and iris, medians of three runs side by side). \code{selection} holds every count's
  \code{n_classes}, \code{logLik}, \code{df}, \code{AIC}, \code{BIC},
  \code{entropy}, \code{ICL} (all of the fit to all items),
  \code{heldout} (\eqn{H_K}{H_K}, in the units of \code{logLik}),
  \code{heldout_se} (the standard error of \eqn{H_K}{H_K} itself, from
  the spread of its items' scores), \code{gain} (\eqn{G_K}{G_K}) and
  \code{gain_se} (\eqn{s(G_K)}{s(G_K)}; both \code{NA} for the first
  count), \code{overlap} and \code{tissue_spread} (of the fit's most
  overlapping pair of classes, see below), \code{start} (the kind of start of the count's fit),
  \code{converged},
  \code{iterations}, \code{seconds} (including the folds) and whether it
  was \code{chosen}; \code{plot(fit, type = "selection")} draws it, and
  \code{print()} names the count chosen. The fit of the chosen count is kept as
  it was fitted, so the fit returned is the one scored in the table. \code{init} must then be \code{"auto"}, \code{"gmm"},
  \code{"kmeans"}, \code{"sphered"} or \code{"random"} and \code{alpha} one number;
  \code{"auto"} (the default) starts every count from the mixture, with one
  rotation and one grouping for all counts: the choice of start is not
  made per count. Making it per count was measured on the panel (five
  seeds) and did not find the true count more often: letting every count
  choose its kind of start as a single count does, on the shared rotation
  and grouping, found it in 23 of the 40 runs (within two in 39); fitting
  every count as \code{zephor(x, tissue, K)} alone would, with its own
  start, rotation and grouping, found it in 14 (within two in 37), as a
  new rotation and grouping at every count adds a gain of its own to the
  step (the shapes simulation then took four classes in every seed);
  choosing the kind once, by the trials at the middle count or at two
  classes (the sphered start on crabs), found 25 and 24 (within two in 36
  and 38). On crabs, where the sphered start is the better one, every
  variant still chose 2 to 4 classes, because the held-out gain of the
  fourth class does not stand out.

  \code{overlap} and \code{tissue_spread} describe the fit's most
  overlapping pair of classes: the entropy of their memberships that
  merging the two would take off, per item of the pair (0 for separate
  classes, \eqn{\log 2}{log 2} for a coin toss; beyond 200,000 items
  it is taken over every \eqn{m}-th item), and how their ratio
  spreads over the tissues, the weighted standard deviation of the log
  ratio of the pair's summed memberships among the tissues that hold at
  least 10 of its items (\code{NA} with fewer than two such tissues). Two
  fitted classes that are sub-modes of one class overlap, and split its
  items in about the same ratio in every tissue; two classes of their own
  are mixed independently and their ratio moves from tissue to tissue. A
  large overlap with a spread near 0 at the chosen count is a sign that
  two of its classes are one class's two modes. The step refuses every
  count whose pair overlaps by at least \eqn{\log 2 / 2}{log(2) / 2} (half a coin toss) with a spread of
  at most 0.3 (a ratio that moves by less than about a third). On the
  panel (with the default starts) this mends the over-splitting of the
  cytometry set (three classes in all five seeds instead of three of
  five; over ten seeds six instead of three) and changes no other choice:
  the true count in 28 of the 40 runs instead of 26 and in 50 of 80
  instead of 47, within two in 40 and 79 as before, on five sets over
  five seeds as before and on five instead of four over ten (the
  cytometry fit at three classes still finds two of its three labels,
  see above). These figures are with the prior of 1; with the default
  1.5 the refusal again changed the cytometry set alone (three classes in
  all five seeds instead of three of five, over ten seeds six instead of
  three): the true count in 26 of 40 runs instead of 24 and in 49 of 80
  instead of 46, within two in 40 and 79 with or without it, on five
  sets over five seeds and five instead of four over ten. It cannot see sub-modes that follow the tissues (the
  further classes of the athletes follow the build of some sports, and
  the sports are the tissues), and with one tissue, or tissues of like
  class mixes, the tissues tell nothing, so it never refuses there; the
  panel's aim of six sets of eight is still missed (ais, the olive oils
  and crabs). Without it (a switch kept for the bench) the step is that
  of the version before.
  Other demands tried on the same fits and folds, each added to the step
  or instead of it, did not find the true count more often (five seeds,
  then ten): that every fold gain (a sign test at 3\%: 25 and 47 runs,
  but the olive oils down to four classes), with the refusal of sub-modes
  as well (27 and 50, six sets over ten seeds but five over five, and up
  to five away), the larger of the items' and the folds' standard errors
  (25 and 47), a t test on the five folds' gains (23 and 46), the gain of
  the split class's own items only (19 and 42), that every tissue gain
  (24 and 45, up to seven away), a threshold of 1.645 for a fixed
  sequence of tests (22 and 41), and the pair's figures from memberships
  with the tissues' proportions divided out (25 and 50: it also refuses
  the cytometry fit at three classes, whose pair is the largest
  population's two modes, and stops at two on two seeds of five). Merging a fit's classes by their overlap
  instead (while the most overlapping pair takes off at least \eqn{\log 2 / 2}{log(2) / 2} per
  item) found the true count in 48 of the 80 runs when applied to the
  count chosen, 39 (within two in 78) when applied to the count chosen
  with a threshold of 1.645, and 18 when applied to the count of the
  largest held-out score.

  \strong{The panel.} \code{bench/quality.R} in the sources fits labelled
  public data sets and simulations (sn::ais, pdfCluster::oliveoil, iris
  and MASS::crabs with pseudo-tissues, cytometree::DLBCL in five
  pseudo-samples; skewed, bimodal and heavy-tailed classes; classes apart
  across correlated pairs; twenty tissues of 20 to 50 items) beside
  \code{mclust::Mclust(G = K)} and k-means. Over two seeds the mean ARI on
  the five real sets was 0.517 with the plain rule, 0.527 with 1.5 times
  it, 0.576 with 2 times, 0.582 with 2.5 and 0.600 with 3 times; beyond 2
  the gain came from one set (the cytometry data) while iris, ais and the
  small tissues lost, hence the factor 2. With \code{groups = "auto"} the
  mean was 0.563 at the factor 2. Over five seeds, the new defaults
  against the old ones (the plain rule, \code{max_outer = 100}): mean ARI
  on the real sets 0.572 against 0.517 (the Gaussian mixture 0.707), every
  fit converged (against 34 of 40), and the choice among 2 to 12 classes
  (by the ICL then)
  found the true count on two of the eight sets (crabs and the skewed
  simulation) and was at most one away on four more. (The prior: see
  \strong{The prior} below.)

  \strong{The prior.} In a membership update the weight of a class in an
  item's tissue is \eqn{\exp(\psi(\alpha + n))}{exp(digamma(alpha + n))},
  about \eqn{n + \alpha - 1/2}{n + alpha - 1/2}, where \eqn{n} is the
  tissue's summed memberships of the class. Where a class is rare in a
  tissue, its items that the densities leave in doubt therefore go to the
  tissue's common classes, the class densities follow them, and the
  tissue's shares drift further towards its common classes; a larger
  \code{alpha} damps that. On the panel (5 seeds, \code{bench/quality.R
  --args "list(alpha = a)"}) the mean absolute error of \code{shares}
  against the true shares of the tissues' items was, for \code{alpha} =
  1, 1.5, 2 and 2.5: iris 0.0232, 0.0212, 0.0204, 0.0198 (the counted
  Gaussian mixture 0.0221); crabs 0.065, 0.062, 0.059, 0.059; the small
  tissues 0.0436, 0.0390, 0.0386, 0.0383; at 1.5 the other five sets
  moved by at most 0.0001. The ARI rose on iris (0.862 to 0.875 at 1.5), crabs (0.687
  to 0.694) and the small tissues (0.685 to 0.694), stayed on oliveoil at
  1.5 (0.866) but fell to 0.857 at 1.75 and 2, and moved by at most 0.001
  elsewhere (mean over the real sets 0.853 to 0.857). The price is in
  \code{proportions}, which a larger prior pulls further towards equal
  shares: on ais, whose small sports are nearly of one sex, their error
  went from 0.048 to 0.060 at 1.5 and 0.069 at 2. Hence 1.5. Every fit
  converged at every value, and over 10 seeds the same held
  (\code{shares} at most the mixture's on every set). The choice of the
  number of classes (above, figures with the prior of 1) was as often
  within two of the true count with 1.5, in all 40 runs and on the same
  five sets, and exact in 26 of them against 28 (the olive oils 7 for 9
  on one seed, crabs 3 for 4 on one).

  The mixture start with \code{"auto"} pairs (the defaults), against the
  k-means start with single-feature groups, over the same five seeds:
  mean ARI on the real sets 0.567 against 0.572 (ais 0.83 against 0.81,
  oliveoil 0.80 and 0.80, iris 0.67 against 0.74, crabs 0.05 against 0.02,
  cytometry 0.49 and 0.49); the correlated simulation 0.97 against 0.06
  (the Gaussian mixture 0.98, k-means 0.01); the skewed simulation 0.97
  and the small tissues 0.67 with both. Every fit converged. The choice
  among 2 to 12 classes found the true count on the correlated and skewed
  simulations on every seed (with the k-means start: the skewed one and
  crabs, where the fit itself recovers nothing). The start costs time: the
  default fits took 0.06 to 0.5 seconds on the panel against 0.01 to 0.1
  with the k-means start, still below the Gaussian mixture on every set
  of more than 1,000 items. The mixture
  start itself reaches an ARI of about 0.96 on iris and 0.68 on the
  cytometry data, but the kernel fit moves away from it there (to 0.67
  and 0.49): those classes are not the best fixed point of this model.
  With \code{init = "gmm"} but single-feature groups the real sets gave
  0.570 and the correlated simulation 0.08: single-feature groups cannot
  hold classes that differ across a correlation, whatever the start.

  The rotation (the default), against the same fit on the features
  (\code{rotate = FALSE}), over five seeds: mean ARI on the real sets
  0.735 against 0.567 (the Gaussian mixture 0.697, k-means 0.471): ais
  0.90 against 0.83, oliveoil 0.76 against 0.80, iris 0.73 against 0.67,
  crabs 0.34 against 0.05, cytometry 0.93 against 0.49; the correlated
  simulation 0.98 against 0.97, the skewed one 0.97 and 0.97, the small
  tissues 0.68 against 0.67. Every fit converged, and the rotated fits
  took no longer. The within-class bandwidth rule is part of it: with
  the rotation but the overall rule the real sets gave 0.696 (iris 0.59),
  and its factor gave 0.725, 0.729, 0.722, 0.726 and 0.705 at 1.5, 2,
  2.5, 3 and 4 (the overall rule's factor, from 1.25 to 3, gave 0.67 to
  0.70). Axes of the discriminant directions of the start's classes
  instead of the within-class eigenvectors gave 0.445; covariances
  weighted by the start's memberships instead of its classes, or a second
  rotation from the fitted classes, did not help (0.728, 0.719). (The
  choice of the number of classes on the rotated fits: see above.)

  \strong{Where the model cannot follow.} Within a class the groups are
  independent, and within a group of one feature there is no correlation
  at all. The rotation makes that hold for classes that share one
  covariance shape; classes whose correlations differ (in direction or
  strength) keep correlated axes within them, and classes that differ
  only in how their features vary together are not told apart. In
  MASS::crabs the five size measures grow nearly in proportion with the
  crab, and the species and sexes differ mainly in the ratios between
  them and in how those change with size. There the limit was the start
  more than the model: from the mixture start the fit reaches an ARI of
  0.36 (0.05 on the features), against about 0.5 for a Gaussian mixture
  with full covariances, because the rotation follows the start's poor
  classes; from the sphered start, which \code{init = "auto"} chooses
  there on every seed of the panel, 0.69 (from the true classes 0.66 to
  0.88). iris stays below the Gaussian mixture (0.86 against 0.90), and
  oliveoil reaches 0.87 with the default's eight starts (0.79 with one)
  where the true classes' start gives 0.92 to 0.93 at a higher
  log-likelihood still: the search, not the model, loses the rest. With
  one start the fit puts the two Sardinian areas, the only
  areas of their tissue, into one class on four seeds of five (the best
  match of a fitted class to the coastal area has an F1 score of 0.61),
  which alone gives 60\% of the error of its per-tissue shares, and it
  never finds Sicily, whose oils lie between those of Calabria and
  northern Apulia (F1 0.45; 0.53 at best over every count from 2 to 12
  and three seeds, 0.60 from the true areas' start, 0.44 for the Gaussian
  mixture); more classes than areas do find the coastal area (F1 0.99
  with 11 or 12 classes), not Sicily. Several
  starts (\code{n_starts}, by default on small fits) keep the fit of the
  highest log-likelihood among starts drawn from resamples (see
  \strong{Several starts}); 16 of them on oliveoil still stay below the
  true areas' start on every seed tried. A start
  of known classes (\code{init} as labels) is the remedy where some labels
  are known, and \code{logLik()} compares fits of different starts and
  rotations (it is in the features' units). The highest log-likelihood is
  not always the best recovery, though (the cytometry data, above). Nor can the model
  tell classes apart from tissues when the tissues' class mixes differ
  strongly: a class density may be bimodal, so one class can take the
  whole of a tissue that is mostly one class. \code{\link{zephor_dependence}(fit,
  x)} shows the first failure: large correlations between groups (features
  or axes) within the fitted classes mean the data break the model's
  assumption. Then put such features into one group, transform them
  (ratios, logarithms), or use a model with full covariances.

  The fit cannot hold apart classes that differ along one group alone,
  however clearly: with every other group alike in all classes, each
  kernel density leaks a little of its class into the other's region, and
  the memberships drift to a fit in which both classes are the same
  bimodal density (two classes 6 within-class standard deviations apart
  on one feature and alike on two others merge even from the true
  classes). Nonparametric mixtures need the classes to differ in several
  groups that are independent given the class; the rotation can gather
  the difference of two classes into one axis. Differences in a second
  group (or a narrower bandwidth on that group) hold them apart.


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
  \eqn{|O_t - O_{t-1}| / |O_t|}, both against iteration \eqn{t-1}; the
  objective there is that of the standardised features the fit runs on
  (see Units), so that the criterion does not depend on the units.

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

  \strong{Reproducibility.} The mixture, k-means and random starts and the folds
  use R's random-number generator: after \code{set.seed()} two calls give
  identical objects, except for \code{timings}, the only element that
  holds wall-clock times.

  \strong{On a cluster.} With \code{cluster}, everything before the outer
  iterations (checks, scaling, groups, bandwidths, grid, bins and the
  start) runs in this session as without it. The items are then split
  into shards of whole tissues, balanced by their items; each shard's
  bins, tissues and start memberships are sent once to one worker and stay
  there. In every outer iteration the workers add up their shards' binned
  class weights, this session adds the shards' sums in shard order and
  smooths them into densities, and the workers run the membership updates
  of their tissues: only sums sized by bins x classes cross the network
  until the memberships come back at the end. The result equals the fit
  without a cluster (within 1e-10, for any number of workers) and has an
  element \code{shards}. With \code{collect = FALSE} the memberships
  stay on the workers until \code{\link{zephor_release}}: the result has
  no \code{memberships} and \code{class}, but everything else, and
  \code{\link{zephor_memberships}}, \code{\link{zephor_collect}} and
  \code{\link{zephor_on_shards}} reach them there. Threads per worker, faults (an error of class
  \code{"zephor_shard_error"} naming the worker and the shard) and
  interrupts are as described in \code{\link{zephor_shards}}, which fits
  items that every worker reads itself.

  All arguments are checked in R before any native call; a bad argument
  stops with a message that names it and, for data, the offending rows or
  columns.
}
\value{
  An object of class \code{"zephor"}, a list with elements
  \item{memberships}{items x classes matrix of memberships (rows sum to 1),
    row names from \code{x}, column names the class names. Its values are
    kept in memory of the package's own, which \code{gc()} does not count
    (so that a large fit does not set off R's full collections); it
    behaves as an ordinary matrix in every other way, and is saved as one.}
  \item{class}{factor: the most likely class of every item (first on a
    tie), named by the rows of \code{x}.}
  \item{proportions}{tissues x classes: posterior-mean class proportions,
    tissue labels as row names: the estimate of the proportions from which
    the tissue's items are drawn, pulled towards the prior \code{alpha}
    (by \code{alpha} pseudo-items per class, which matters in a tissue of
    few items).}
  \item{composition}{tissues x classes: the expected share of the
    tissue's own items in every class, the mean of their memberships,
    with no prior. Given the fitted densities, an item's membership is
    the probability that it belongs to the class, so this is the expected
    share of the tissue's own items, which is what a count of the
    tissue's cells by class asks for; \code{proportions} estimates the
    probabilities a tissue's items are drawn with (what predict() uses
    for new items of a tissue), pulled towards the prior. On the panel
    \code{composition} was the closer estimate of the shares of the
    tissues' items by far where small tissues are nearly pure (ais, ten
    sports by sex: mean absolute error 0.011 against 0.060) and within
    0.003 of it elsewhere; where classes are confused the prior's pull
    helped a little (crabs: 0.064 against 0.060). Where classes overlap,
    \code{shares} (with \code{shares = TRUE}) is closer still.}
  \item{shares}{tissues x classes: the share of the tissue's own items in
    every class, as \code{composition} but from memberships under class
    densities smoothed from each class's own items. The fit's densities
    are smoothed memberships, so every class density carries a little of
    the classes it overlaps and the memberships spill between them;
    \code{shares} are the tissues' mean memberships after one more pass of
    the fit (densities, then \code{n_inner} membership updates) started
    from the fit's classes (\code{class}), with each item wholly in its
    class. The fit itself (memberships, densities, proportions) is not
    changed by it, and it costs about one outer iteration. On the panel
    of \code{bench/quality.R} (5 seeds; 10 in brackets) its mean absolute
    error against the true shares of the tissues' items was, against
    \code{composition} and against counting the hard classes of a
    Gaussian mixture (\code{mclust::Mclust(G = K)}): ais 0.0117 / 0.0114
    / 0.031, oliveoil 0.0125 / 0.0124 / 0.027 (0.018 / 0.018 / 0.024),
    iris 0.021 / 0.026 / 0.022 (0.036 / 0.038 / 0.050), crabs 0.062 /
    0.064 / 0.109, the cytometry data 0.0077 / 0.0085 / 0.058, the skewed
    simulation 0.0025 / 0.0026 / 0.167, the correlated simulation 0.0036
    / 0.0041 / 0.0038 (0.0030 / 0.0036 / 0.0037) and the small tissues
    0.039 / 0.040 / 0.049: at most the mixture's on all eight sets (also
    over 10 seeds), against six for \code{composition} and five for
    \code{proportions}. The margin is thin on iris, whose two overlapping
    species the fit separates less well than the mixture (ARI 0.87
    against 0.90); with the prior of 1 it missed there (0.023; see
    \strong{The prior} in Details). Counting the fit's own hard classes
    does as well on the large sets but worse on tissues of 20 to 50 items
    (0.047 against 0.039). \code{NULL} unless
    \code{shares = TRUE}, and where the memberships stay on a cluster's workers (\code{collect = FALSE}) and
    for \code{\link{zephor_shards}()} fits.}
  \item{dirichlet}{tissues x classes: the Dirichlet posterior parameters
    (the native \code{a}, transposed); \code{proportions} is each row
    divided by its sum.}
  \item{alpha}{the Dirichlet prior, one value per class.}
  \item{df}{effective degrees of freedom (see \code{\link{logLik.zephor}}).}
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
    breaks, bin centres and groups (named). Its \code{bin_index} holds the
    bin numbers as integers (half the memory of doubles).}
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
  \item{objective}{the final objective (in the features' units, also for a
    rotated fit).}
  \item{converged}{\code{TRUE} if the criterion fell below \code{tol}
    before \code{max_outer} was reached.}
  \item{iterations}{number of outer iterations of the kept start.}
  \item{start, starts}{which start was kept, and a data frame of the
    final \code{objective}, \code{iterations} and \code{converged} of
    every start.}
  \item{start_choice}{\code{NULL}, or with \code{init = "auto"} where the
    kinds of start were tried, a data frame: \code{init} (the kind),
    \code{objective} (the trial's log-likelihood per item, in the
    features' units) and whether it was \code{chosen}.}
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
    \code{n_starts}, the kind of start (\code{"gmm"}, \code{"kmeans"},
    \code{"sphered"}, \code{"random"}, \code{"labels"} or
    \code{"matrix"}; with \code{init = "auto"} the kind chosen) and
    \code{accelerate}.}
  \item{timings}{wall-clock seconds: \code{total}, per start
    (\code{starts}) and per outer iteration of the kept start
    (\code{iterations}).}
  \item{grouping}{\code{NULL}, or with \code{groups = "auto"} a data frame
    of the pairs formed: \code{group} (its name), \code{r_within} and
    \code{r_overall} (the pooled within-class and the overall correlation)
    and \code{information} (in a rotated fit, the classes' Gaussian mutual
    information that chose the pair, in nats per item; 0 on the
    features).}
  \item{outside}{items beyond the grid, per feature (they sit in the edge
    bins).}
  \item{outside_items}{row numbers of the items beyond the grid in any
    feature (\code{augment()} flags them).}
  \item{scaling}{list of \code{centre} and \code{scale} per feature (the
    native fit ran on \code{(x - centre) / scale}) and \code{breaks}, the
    grid's breaks in those units, on which \code{\link{predict.zephor}}
    bins new items so that a training item falls into the bin the fit gave
    it.}
  \item{selection}{\code{NULL}, or with several counts in
    \code{n_classes} the table of every count's scores (see Details).}
  \item{rotation}{\code{NULL} for a fit on the features; for a rotated fit
    a list: \code{features} (names, in the order of \code{x}),
    \code{centre} and \code{scale} of every feature, \code{loadings}
    (features x axes, orthonormal columns), \code{variance} (the pooled
    within-class variance of the start's classes along every axis,
    decreasing, in the units of the standardised features), and
    \code{axis_centre} and \code{axis_scale}: axis \eqn{j} of an item is
    \code{(sum(loadings[, j] * (x - centre) / scale) - axis_centre[j]) /
    axis_scale[j]}. Everything else per feature (\code{bandwidth},
    \code{bins}, \code{grid}, \code{densities}, \code{outside},
    \code{scaling}) is then per axis, and \code{scaling} has centre 0 and
    scale 1 (the axes come standardised). It can be given to another fit
    as \code{rotate}.}
  \item{shards}{\code{NULL}, or with \code{cluster} a data frame with one
    row per tissue: its \code{tissue}, \code{items}, \code{shard} and the
    worker's \code{pid}, \code{host} and \code{threads}.}
  \item{remote, class_counts}{only with \code{collect = FALSE}:
    where the memberships are (for \code{\link{zephor_collect}} and its
    companions), and the items of every tissue by most likely class
    (tissues x classes, what \code{table(tissue, class)} gives). The
    result's \code{memberships} and \code{class} are then \code{NULL};
    \code{fitted()}, \code{summary()} and \code{predict()} without
    \code{newdata} say so and name the functions that fetch them.}
  \item{call}{the call.}
}
\seealso{\code{\link{logLik.zephor}}, \code{\link{zephor_dependence}},
  \code{\link{predict.zephor}}, \code{\link{summary.zephor}},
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
