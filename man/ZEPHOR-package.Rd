\name{ZEPHOR-package}
\alias{ZEPHOR-package}
\alias{ZEPHOR}
\docType{package}
\title{Latent-class mixed-membership models over binned features}
\description{
  ZEPHOR fits a latent-class model to items (for example cells) that come in
  tissues (for example samples), where every tissue has its own mixture of
  the classes and every class has its own, nonparametric, distribution of
  the features. It estimates the class densities, the class memberships of
  every item and the class proportions of every tissue, and it applies a
  fitted model to new tissues.
}
\details{
  \strong{The model.} There are \eqn{K} latent classes. Every item \eqn{i}
  belongs to one tissue \eqn{t_i}{t[i]} (\code{tissue_label}, numbered 0, 1,
  \ldots) and carries a membership distribution over the classes, column
  \eqn{i} of the \eqn{K \times n}{K x n} matrix \code{p}. Every tissue
  \eqn{k} has a Dirichlet posterior over the class proportions, column
  \eqn{k} of \code{a}: the prior \code{alpha} plus the summed memberships of
  the tissue's items. Its posterior mean \code{a[, k] / sum(a[, k])} estimates
  the class proportions of the tissue.

  The features are split into feature groups (\code{group_label}, one label
  per feature), typically of one or two features each; given its class, an
  item's feature groups are independent. The features of every group are
  binned on a grid (\code{bin_index}: the 0-based bin of every item in every
  group; \code{bin_coords}: the coordinates of every bin, one column per
  feature). \code{\link{bin_features}} prepares both from raw data. Every
  class has, in every group \eqn{g}, a density over the bins, estimated by
  Gaussian kernel smoothing of the memberships that fall into each bin:
  \deqn{s(b, g, c) = \frac{\sqrt{\det P_g}}{W_c} \sum_{b'}
    \exp\left(-\tfrac12 (x_b - x_{b'})^\top P_g (x_b - x_{b'})\right)
    B_g(c, b'),}{s(b, g, c) = sqrt(det P_g) / W_c * sum over b' of
    exp(-(x_b - x_b')' P_g (x_b - x_b') / 2) * B_g(c, b'),}
  where \eqn{B_g(c, b')}{B_g(c, b')} is the summed membership in class
  \eqn{c} of the items in bin \eqn{b'}, \eqn{W_c} the total membership of
  class \eqn{c}, \eqn{x_b} the coordinates of bin \eqn{b} and \eqn{P_g} the
  group's block of \code{kernel_precision}
  (\code{\link{kernel_precision_from_bandwidth}} builds it). This is
  \eqn{(2\pi)^{d/2}}{(2 pi)^(d/2)} times a density per unit of the \eqn{d}
  features of the group; the constant is the same for every class and so
  does not change the memberships. The likelihood of item \eqn{i} under
  class \eqn{c} is the product over the groups of the densities at its bins,
  and the memberships are updated as
  \eqn{p(c, i) \propto \exp(\psi(a(c, t_i))) f(i, c)}{p(c, i) proportional
  to exp(digamma(a(c, t[i]))) * f(i, c)}.

  \strong{The three routines and how they feed each other.}
  \describe{
    \item{\code{\link{ebmme_cpp_binned}}}{fits the model: for \code{n_outer}
      outer iterations it re-estimates the class densities from the current
      memberships and then runs \code{n_inner} updates that alternate the
      tissue posteriors \code{a} and the memberships \code{p}. It starts from
      given memberships (for example from k-means) and prints one dot per
      outer iteration. It returns \code{p}, the item likelihoods \code{f}
      (products over groups), \code{alpha}, \code{a}, the class densities
      \code{fs_binned} (bins x groups x classes), \code{all_as} (\code{a}
      after every outer iteration, to judge convergence) and the zero-filled
      placeholders \code{lb}, \code{df}, \code{d2f} and \code{d2f_inv}.}
    \item{\code{\link{newtissue}}}{applies a fitted model to new items in one
      or more new tissues. Pass the fit's \code{fs_binned} as
      \code{smoothed_density} and its \code{alpha}, together with the new
      items' \code{tissue_label} and \code{bin_index} (binned on the fit's
      grid: \code{bin_features(x_new, grid = bins)}) and the same
      \code{group_label}. Densities and prior stay fixed; the routine
      iterates \code{n_iter} times and returns the memberships \code{p}, the
      log-likelihoods \code{f} (sums over groups of log densities), the
      per-group densities \code{fs} of every item and the new tissues'
      posteriors \code{a}.}
    \item{\code{\link{predictlogsum}}}{scores items in one pass against the
      fitted densities and given tissue posteriors: pass \code{fs_binned} of
      the fit and an \code{a}, from the fit for items of the fitted tissues or
      from \code{newtissue} for new tissues. It returns \code{p}, \code{f}
      (log-likelihoods), \code{fs} and \code{a} unchanged.}
  }
  The \code{a} returned by the fit and by \code{newtissue} is the posterior
  of the memberships that entered their last update, so
  \code{predictlogsum} with the \code{a} of \code{newtissue} reproduces the
  memberships that \code{newtissue} returned.

  Fitted classes are numbered arbitrarily; \code{\link{match_classes}} lines
  them up with known classes. Run \code{demo("zephor", package = "ZEPHOR")}
  for a complete analysis of simulated tissues with known truth, with
  figures.

  The three routines use several threads: by default the cores the process
  may use (as \code{parallelly::availableCores()} counts them), set
  by \env{ZEPHOR_NUM_THREADS} and capped by \env{OMP_THREAD_LIMIT} and
  \env{OMP_NUM_THREADS}; \code{\link{zephor_threads}} sets the count and
  explains the choice. Results have the same bits for any count.
}
\section{Fitting from a data matrix}{
  \code{\link{zephor}} does the preparation and the fit described above in
  one call: from a data matrix, tissue labels and a number of
  classes it bins the features, chooses bandwidths (by a rule of thumb or
  by cross-validation), starts the memberships from k-means, runs outer
  iterations until a documented convergence criterion is met, and returns
  a \code{"zephor"} object with \code{print}, \code{summary},
  \code{predict} (known tissues through \code{predictlogsum}, new ones
  through \code{newtissue}), \code{plot} and \code{fitted} methods. It
  runs the whole fit in one native call (below) and predicts through the
  two other routines; use the three routines directly for full control,
  for example \code{fit <- zephor(x, tissue, 4)}, then \code{summary(fit)}
  and \code{predict(fit, x_new, tissue_new, new_tissues = TRUE)}.
}
\section{Routines of the modelling layer}{
  Besides the three routines, the library registers routines that only the
  modelling layer calls (through \code{.Call}; they are not exported and
  their arguments are checked by \code{zephor()} first):
  \describe{
    \item{\code{ZEPHOR_fit_model}}{the fit of \code{zephor()}: outer
      iterations of \code{ebmme_cpp_binned} (one density stage and
      \code{n_inner} updates each) until the convergence criterion of
      \code{\link{zephor}} drops below \code{tol} or \code{max_outer}
      iterations have run, keeping the converted bins, the kernel weights
      and the tissue structure between iterations. Arguments:
      \code{tissue_label, group_label, kernel_precision, p, alpha, n_inner,
      n_classes, bin_index, bin_coords, n_bins} as for
      \code{ebmme_cpp_binned}, then \code{group_bins} and
      \code{bin_volume} (the bins of every group and the volume of one of
      its bins, for the objective), \code{max_outer}, \code{tol},
      \code{verbose} (one progress line per iteration),
      \code{accelerate} (see \code{\link{zephor}}) and \code{start}:
      \code{NULL}, or a start from class densities, a list of
      \code{binned} (bins x groups x classes, doubles), \code{class_weight}
      (one per class) and \code{counts} (classes x tissues). With it, the
      first density stage smooths those binned class weights instead of
      summing \code{p}, and the first update takes those tissue counts
      instead of counting \code{p}; \code{p} is then not read and may be
      \code{NULL} (the loop allocates the memberships itself).
      \code{zephor()} starts a large fit so, from the start memberships of
      the subsample its start model was learnt on. \code{p} may also be
      an environment whose binding \code{p} holds the start: when that
      binding is the matrix's only reference, the loop takes it out of the
      environment (which then holds \code{NULL}) and updates it in place,
      so that the memberships are not copied; otherwise it copies them and
      leaves the environment alone. It returns \code{p},
      \code{alpha}, \code{a} and \code{fs_binned} as
      \code{ebmme_cpp_binned} does after the last iteration and the trace:
      \code{objective}, \code{prop_change}, \code{criterion},
      \code{seconds} (elapsed since the start) and \code{step} (0 plain, 1
      extrapolated, 2 undone) of every iteration,
      \code{iterations}, \code{converged}, and \code{lost}, \code{TRUE}
      when the memberships became \code{NaN} in the last iteration (the
      loop then stops before its objective). Without acceleration its
      results are identical to calling \code{ebmme_cpp_binned} with
      \code{n_outer = 1} once per iteration and computing the objective in
      R. It also returns \code{work}, an environment whose binding
      \code{p} holds the memory of the loop's likelihoods (items x
      classes doubles, of no use as values), for \code{ZEPHOR_result_into}
      to reuse. That memory, and \code{p} when the loop starts from
      \code{start}, is native memory that R does not count (a double
      vector to R code, saved as an ordinary one), freed when R collects
      the vector or by \code{ZEPHOR_free_work}.}
    \item{\code{ZEPHOR_bin_items}}{the bin numbers of
      \code{\link{bin_features}}: arguments \code{x} (a double matrix of
      finite values), \code{breaks} (a list of sorted break vectors, two or
      more per column) and \code{groups} (a list of 1-based column numbers
      per group); returns the items x groups matrix \code{bin_index}.}
    \item{\code{ZEPHOR_column_ranges}}{the smallest and largest value of
      every column of a double matrix (a 2 x columns matrix, \code{NA} for
      a column with values that are not finite), for the same function.}
    \item{\code{ZEPHOR_accumulate}}{the first stage of an outer iteration
      for any set of items: arguments \code{bin_index} (items x groups,
      0-based bin numbers), \code{p} (classes x items; \code{NaN} counts
      as 0) and \code{n_bins}; returns \code{binned} (bins x groups x
      classes: the sum of the memberships of the items in every bin) and
      \code{class_weight} (the sum of every class's memberships). The sums
      of several sets add up to those of their union.}
    \item{\code{ZEPHOR_density_start}}{the start of a large fit's loop
      from its subsample: arguments \code{bin_index} (the fit's integer
      items x groups bins), \code{rows} (the subsample's 1-based item
      numbers), \code{p} (classes x those items: their start
      memberships), \code{n_bins}, \code{tissue} (every item's tissue
      code, 1 to \code{n_tissues}) and \code{n_tissues}; returns
      \code{binned} and \code{class_weight} as \code{ZEPHOR_accumulate}
      gives them for the subsample's items, and \code{counts} (classes x
      tissues: every tissue's items times the mean memberships of its
      subsample items, or of the whole subsample for a tissue it missed),
      the \code{start} of \code{ZEPHOR_fit_model}.}
    \item{\code{ZEPHOR_smoother}}{the kernel of every feature group, set
      up once per fit at the group's own size: arguments
      \code{group_label}, \code{kernel_precision}, \code{bin_coords}
      (\code{n_bins} rows, a column per feature) and \code{n_bins}, as for
      \code{ebmme_cpp_binned}. It returns an external pointer, valid in
      this session only (it does not survive saving or sending to another
      process).}
    \item{\code{ZEPHOR_densities}}{the second stage: arguments a
      smoother, \code{binned} and \code{class_weight} (summed over all
      items); returns the class densities, bins x groups x classes, the
      \code{fs_binned} of \code{ebmme_cpp_binned} (0 for a class without
      weight).}
    \item{\code{ZEPHOR_update}}{the third stage, for a set of items that
      holds its tissues whole: arguments \code{bin_index}, \code{tissue}
      (1 to \code{n_tissues} for every item), \code{n_tissues}, \code{p},
      \code{alpha}, \code{n_inner}, \code{densities} (from
      \code{ZEPHOR_densities}), \code{group_bins}, \code{bin_volume} and
      \code{a_previous} (\code{NULL}, or the set's \code{a} after the
      previous outer iteration). It computes the items' likelihoods, runs
      \code{n_inner} membership updates and returns the new \code{p},
      \code{a} (classes x tissues), \code{objective} (the set's part of
      the objective of \code{\link{zephor}}), \code{prop_change} (the
      largest change of one of its tissues' class proportions since
      \code{a_previous}, \code{NA} without it) and \code{lost} (\code{TRUE}
      when memberships became \code{NaN}; the objective is then
      \code{NA}).}
    \item{\code{ZEPHOR_standardise}}{\code{x}, \code{centre},
      \code{scale}: \code{round((x - centre) / scale, 10)} column by
      column, with the bits of R's \code{round}; the standardised features
      of \code{\link{zephor}} and of its \code{predict()}.}
    \item{\code{ZEPHOR_bin_standardised}}{\code{x}, \code{centre},
      \code{scale}, \code{breaks}, \code{groups}: the \code{bin_index}
      of \code{ZEPHOR_bin_items} for the standardised \code{x}, without
      a standardised copy of it, \code{beyond}, the items of every
      feature outside its breaks, and \code{beyond_items}, the row
      numbers of the items outside the breaks of any feature.}
    \item{\code{ZEPHOR_mixture_em}}{\code{z}, \code{r},
      \code{pooled}, \code{full}, \code{max_iter}, \code{tol},
      \code{prior}, \code{ridge}: EM iterations of the Gaussian mixture of
      \code{init = "gmm"} on standardised items \code{z} from the
      memberships \code{r} (classes x items); returns \code{r},
      \code{loglik}, \code{iter}, \code{done} and the mixture
      \code{fit}. With \code{r} a list of such memberships, the EMs of
      all of them, side by side (in step over the threads where there
      are at least two per start, else each on one thread; either way
      with the values it has alone), and a list of their results.}
    \item{\code{ZEPHOR_mixture_start}}{\code{x}, \code{centre},
      \code{scale}, \code{use}, \code{mix_centre}, \code{mix_spread},
      \code{fit}, \code{keep}: the start memberships (classes x items)
      of every item under such a mixture, \code{keep} times the posterior
      plus \code{(1 - keep) / K}.}
    \item{\code{ZEPHOR_memberships}}{\code{p} (classes x items): the
      items x classes \code{memberships} and every item's first most
      likely \code{class}.}
    \item{\code{ZEPHOR_smoother_shares}}{\code{p}, \code{bins},
      \code{density}, \code{peak}, \code{weight}: per group and class,
      the items' summed shares in their own smoothed densities, for the
      degrees of freedom of \code{\link{logLik.zephor}}.}
    \item{\code{ZEPHOR_rotate}}{\code{x}, \code{centre}, \code{scale},
      \code{loadings}, \code{offset}: the items on the axes of a rotated
      fit, \code{round(z \%*\% loadings - offset, 10)} (the offset
      subtracted from every column) of \code{x} standardised as
      \code{ZEPHOR_standardise} does (\code{x} itself when \code{centre}
      is \code{NULL}), in one pass, with the axes' ranges (as
      \code{ZEPHOR_column_ranges} gives them) as the attribute
      \code{"ranges"}.}
    \item{\code{ZEPHOR_rotated_ranges}}{\code{x}, \code{centre},
      \code{scale}, \code{loadings}, \code{offset}: the axes' ranges of
      \code{ZEPHOR_rotate} alone (2 x axes), without the items on the
      axes.}
    \item{\code{ZEPHOR_bin_rotated}}{\code{x}, \code{centre},
      \code{scale}, \code{loadings}, \code{offset}, \code{axis_centre},
      \code{axis_scale}, \code{breaks}, \code{groups}: the result of
      \code{ZEPHOR_bin_standardised} for the items of \code{x} on the
      axes of \code{ZEPHOR_rotate} (the same arguments), every axis
      standardised by \code{axis_centre} and \code{axis_scale}, with the
      axes' \code{ranges} from the same pass; the items on the axes are
      never kept.}
    \item{\code{ZEPHOR_order_stats}}{\code{x}, \code{pos}: the order
      statistics of every column of \code{x} at the increasing 1-based
      positions \code{pos} (positions x columns), for the medians and
      quartiles of the scaling.}
    \item{\code{ZEPHOR_result}}{\code{p} (classes x items),
      \code{tissue} (the items' tissue factor) and \code{n_tissues}: the
      \code{memberships} and \code{class} of \code{ZEPHOR_memberships},
      with \code{composition}, every tissue's summed memberships (tissues
      x classes, added as \code{rowsum()} adds them), \code{weight},
      every class's total membership (as \code{rowSums(p)}), and
      \code{items}, every tissue's count of items (as \code{tabulate()}).}
    \item{\code{ZEPHOR_result_into}}{the same with a fourth argument
      \code{work}: \code{NULL}, or the environment that
      \code{ZEPHOR_fit_model} returns as \code{work}, whose memory the
      memberships then reuse when nothing else refers to it. The
      memberships of both are in native memory.}
    \item{\code{ZEPHOR_free_work}}{\code{work}, an environment as
      \code{ZEPHOR_fit_model} returns it: unbinds its \code{p}, freeing
      that vector's native memory at once when nothing else refers to
      it; returns \code{NULL}.}
    \item{\code{ZEPHOR_tissue_codes}}{\code{x}, numeric labels without
      \code{NA}: their sorted distinct values \code{levels} and every
      label's position among them \code{codes}, or \code{NULL} when a
      label is not a whole number below \code{1e15} in size.}
    \item{\code{ZEPHOR_item_classes}}{\code{p} (classes x items) and
      \code{rows} (integer item numbers, or \code{NULL} for all): the most
      likely class of those items, as \code{max.col(t(p[, rows]),
      ties.method = "first")} finds it (\code{NA} where a membership is
      \code{NaN}).}
    \item{\code{ZEPHOR_string_codes}}{\code{x}, a character vector:
      \code{distinct}, its distinct strings (as stored: one string in two
      encodings counts twice) in the order of their first appearance, and
      \code{codes}, every element's position among them; \code{NULL} for a
      vector whose elements are computed on access (ALTREP).}
    \item{\code{ZEPHOR_kmeans}}{\code{x} (items x features),
      \code{centres} (k x features x runs, or one k x features matrix),
      \code{iter_max}, \code{check}: the Hartigan-Wong k-means of
      \code{stats::kmeans()} from every set of centres, each run on one
      thread, with the clusters and within sums of squares of
      \code{kmeans(x, centres, iter.max = iter_max)}; returns
      \code{cluster} (items x runs), \code{total} (every run's summed
      within sums of squares), \code{centers} (every run's final cluster
      means, k x features x runs) and \code{fault} (its \code{ifault}: 0, 2
      when it did not settle in \code{iter_max} iterations, 4 when its
      quick-transfer steps ran out; 1 and 3 are the runs that
      \code{kmeans()} stops on). \code{x} may be a list of item matrices
      of one size and \code{centres} a list of as many sets of centres:
      the runs on all of them then run side by side, in the order of the
      list. With \code{check = TRUE}, for one set of centres: whether its
      first assignment leaves a cluster empty.}
    \item{\code{ZEPHOR_mixture_trials}}{\code{z}, \code{x},
      \code{centres}, \code{n_classes}, \code{start_group},
      \code{fallback}, \code{pooled}, \code{full}, \code{km_iter},
      \code{max_iter}, \code{tol}, \code{prior}, \code{ridge}: the trial
      EMs of the mixture start's starts from their k-means runs in one
      call. \code{x} and \code{centres} are lists of groups of runs (item
      matrices the size of \code{z}, and their sets of centres as for
      \code{ZEPHOR_kmeans}); start \code{s} takes the hard memberships of
      the clusters of its group's run of the smallest total (the first of
      equal ones), group \code{start_group[s]} (0-based), or of the labels
      \code{fallback} where that is -1. Returns the list of
      \code{ZEPHOR_mixture_em} for those memberships (all runs first,
      then the EMs).}
    \item{\code{ZEPHOR_unique_rows}}{\code{x} (a matrix without
      \code{NaN}): the numbers of the rows that \code{unique(x)}
      keeps, in order.}
    \item{\code{ZEPHOR_rows}}{\code{x} (a double matrix),
      \code{rows} (integer row numbers): \code{x[rows, , drop = FALSE]}
      without dimnames, gathered in parallel, for the subsample of the
      statistics of \code{\link{zephor}}.}
    \item{\code{ZEPHOR_column_sds}}{\code{x}, a double matrix of two
      rows or more: \code{apply(x, 2, sd)} with its bits (the columns in
      parallel), for the default bandwidths' rule.}
    \item{\code{ZEPHOR_tissue_labels}}{\code{codes}, an integer vector
      or a factor: \code{list(label = as.numeric(codes) - 1, index =
      as.integer(codes))} in one parallel pass, the tissue labels of the
      fit's loop.}
    \item{\code{ZEPHOR_covariances}}{\code{x}, a double matrix of two
      rows or more, and \code{cor} (\code{TRUE} or \code{FALSE}):
      \code{cor(x)} or \code{cov(x)} with their bits, without dimnames
      (the pairs of columns in parallel), or \code{NULL} where \code{x}
      has a value that is not finite; for the rotation and the groups of
      \code{\link{zephor}}.}
    \item{\code{ZEPHOR_recode}}{\code{codes} and \code{map}, integer
      vectors, the codes within \code{1:length(map)}: \code{map[codes]}
      in parallel, the string labels' codes of \code{ZEPHOR_string_codes}
      renumbered into the order of their levels.}
    \item{\code{ZEPHOR_class_residuals}}{\code{z}, a double matrix, and
      \code{labels}, an integer class per row: \code{list(residuals = z -
      (rowsum(z, labels) / counts)[labels, ], levels = } the number of
      classes\code{)} with those bits and \code{z}'s dimnames, or
      \code{NULL} where a label is \code{NA} or outside
      \code{1:nrow(z)}; for the rotation and the groups of
      \code{\link{zephor}}.}
    \item{\code{ZEPHOR_class_correlations}}{\code{z}, a double matrix,
      and \code{labels}, an integer class per row: for every class, in
      the order of its first row, its number of rows (\code{count}) and
      \code{cor(z[labels == k, ])} as \code{ZEPHOR_covariances} gives
      it (\code{cor}; \code{NULL} for a class of one row), the classes in
      parallel; \code{NULL} where \code{z} has a value that is not finite
      or a label is \code{NA} or outside \code{1:nrow(z)}; for the
      groups of \code{\link{zephor}}.}
    \item{\code{ZEPHOR_sample_rows}}{\code{n} and \code{m} (whole
      numbers, \code{m} at most \code{n}): \code{sort(sample.int(n, m))},
      drawn from R's random numbers exactly as \code{sample.int()} draws
      them (the same rows, the same state of the generator afterwards),
      without its array of all \code{n} items: the subsample of the
      statistics of \code{\link{zephor}}.}
    \item{\code{ZEPHOR_ranges_and_rows}}{\code{x} (a double matrix) and
      \code{m} (a whole number): \code{list(range, rows)}, the ranges of
      \code{ZEPHOR_column_ranges} and \code{ZEPHOR_sample_rows(nrow(x),
      m)} (\code{NULL} where \code{x} has at most \code{m} rows), the rows
      drawn by the calling thread while the others find the ranges: the
      checks of \code{\link{zephor}} and its subsample in one pass.}
    \item{\code{ZEPHOR_class_memberships}}{\code{cls} (integer class
      codes from 1 to \code{n_classes}, or \code{NA}) and
      \code{n_classes}: memberships (classes x items) of 1 at every item's
      class and 0 elsewhere (a column of 0 for \code{NA}), filled in
      parallel, for the pass of the tissues' shares.}
    \item{\code{ZEPHOR_shard_workspace}}{the state of one shard of a
      sharded fit, kept where the shard lives: arguments \code{bin_index}
      (items x groups, every bin below its group's \code{group_bins};
      integer storage is kept as it is, other storage converted once),
      \code{tissue} (1 to \code{n_tissues} for every item),
      \code{n_tissues}, \code{p} (the start, copied), \code{alpha},
      \code{n_inner}, \code{n_bins}, \code{group_bins} and
      \code{bin_volume}. It returns an external pointer, valid in this
      process only, for the four routines below; each outer iteration on
      it updates the memberships in place and allocates nothing sized by
      the items.}
    \item{\code{ZEPHOR_shard_accumulate}}{a workspace: the
      \code{binned} class weights of \code{ZEPHOR_accumulate} at the bins
      of every group's own grid only (the cells of a bins x groups x
      classes array whose bin is below the group's \code{group_bins}, in
      storage order) and the \code{class_weight}.}
    \item{\code{ZEPHOR_shard_update}}{a workspace, the densities of
      \code{ZEPHOR_densities} at those same cells, and \code{first}
      (\code{TRUE} for the first outer iteration of the fit): the results
      of \code{ZEPHOR_update} but \code{p} and \code{a}, which stay in
      the workspace; \code{prop_change} compares with the workspace's
      previous update.}
    \item{\code{ZEPHOR_shard_memberships}}{a workspace: copies of its
      \code{p} and \code{a} (\code{NULL} before its first update) and
      \code{lost}, the items whose memberships hold a \code{NaN}.}
    \item{\code{ZEPHOR_shard_shares}}{a workspace, \code{density},
      \code{peak}, \code{weight}: \code{ZEPHOR_smoother_shares} of its
      memberships and bins.}
  }
}
\section{Sharded fits}{
  \code{ZEPHOR_fit_model} composes exactly the three stage routines above,
  so a fit can also run on shards of whole tissues (for example on the
  workers of a cluster): every shard accumulates its sums, the driver adds
  them in shard order and smooths them, every shard updates its items and
  returns its part of the objective. A shard keeps its memberships,
  likelihoods and tissue structure in a workspace
  (\code{ZEPHOR_shard_workspace}) for the whole fit. Per outer iteration
  only the sums and densities at the bins of the groups' own grids (at
  most bins x groups x classes numbers) travel between driver and
  shards. With one shard
  the fit is identical to the one-machine fit; with more, the sums are
  added in another order and results agree to about 1e-13. Acceleration
  (\code{accelerate = TRUE}) is not available for a sharded fit: each of
  its steps needs two more copies of every shard's memberships and extra
  rounds between driver and shards, so a sharded fit refuses it.
}
\seealso{
  \code{\link{zephor}}, \code{\link{ebmme_cpp_binned}}, \code{\link{newtissue}},
  \code{\link{predictlogsum}}, \code{\link{bin_features}},
  \code{\link{kernel_precision_from_bandwidth}}, \code{\link{match_classes}},
  \code{\link{zephor_threads}}
}
\examples{
set.seed(1)
# two classes, two tissues, two single-feature groups
cls <- rep(1:2, c(150, 50))
x <- cbind(m1 = rnorm(200, mean = 2 * cls), m2 = rnorm(200, mean = -cls))
tissue <- rep(0:1, c(120, 80))   # tissue 0: class 1 only; tissue 1: mixed
bins <- bin_features(x, n_breaks = 15)
prec <- kernel_precision_from_bandwidth(bins$bin_width, bins$group_label)
p0 <- t(0.6 * outer(kmeans(x, 2)$cluster, 1:2, "==") + 0.2)
fit <- ebmme_cpp_binned(x, tissue, bins$group_label, prec, p0,
                        alpha = c(1, 1), n_outer = 10L, n_inner = 3L,
                        n_classes = 2L, bins$bin_index, bins$bin_coords,
                        bins$n_bins)
round(fit$a / rep(colSums(fit$a), each = 2), 2)  # class proportions

# a new tissue of 40 items, all of class 2
x_new <- cbind(m1 = rnorm(40, 4), m2 = rnorm(40, -2))
new_bins <- bin_features(x_new, grid = bins)
nt <- newtissue(rep(0, 40), bins$group_label, 2L, new_bins$bin_index,
                fit$fs_binned, fit$alpha, n_iter = 10L)
nt$a / sum(nt$a)
pl <- predictlogsum(rep(0, 40), bins$group_label, 2L, new_bins$bin_index,
                    fit$fs_binned, nt$a)
all.equal(pl$p, nt$p)
}
\keyword{package}
