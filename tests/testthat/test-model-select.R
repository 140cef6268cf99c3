# Choosing the number of classes: stepping up through the counts while the
# held-out log-likelihood gain over the count before stands out of its noise.

select_fixture <- function(seed = 8, n = 450) {
  rnd_with_seed(seed, {
    cls <- sample(1:3, n, replace = TRUE)
    mu <- rbind(c(0, 0, 0), c(4, 4, 0), c(0, 4, 4))
    x <- mu[cls, ] + matrix(rnorm(3 * n, sd = 0.6), n)
    colnames(x) <- c("a", "b", "c")
    list(x = x, cls = cls,
         tissue = sample(c("s1", "s2", "s3"), n, replace = TRUE))
  })
}

test_that("several counts: a well-separated three-class set gets 3, with its table", {
  d <- select_fixture()
  set.seed(8)
  fit <- zephor(d$x, d$tissue, 1:5, verbose = FALSE)
  expect_length(fit$classes, 3L)
  tab <- fit$selection
  expect_named(tab, c("n_classes", "logLik", "df", "AIC", "BIC", "entropy",
                      "ICL", "heldout", "heldout_se", "gain", "gain_se",
                      "overlap", "tissue_spread", "start", "converged",
                      "iterations", "seconds", "chosen"))
  # Separate classes: the most overlapping pair of the chosen fit hardly
  # overlaps, and one class has no pair.
  expect_lt(tab$overlap[3], 0.05)
  expect_identical(tab$overlap[1], 0)
  expect_true(is.na(tab$tissue_spread[1]))
  expect_identical(tab$n_classes, 1:5)
  expect_identical(tab$n_classes[tab$chosen], 3L)
  # The rule: 2 and 3 each beat the count before by more than z standard
  # errors of the gain (z for a 5% chance over the four steps); 4 does not.
  z <- qnorm(1 - 0.05 / 4)
  expect_equal(tab$gain, c(NA, diff(tab$heldout)))
  expect_true(all(tab$gain[2:3] > z * tab$gain_se[2:3]))
  expect_false(tab$gain[4] > z * tab$gain_se[4])
  expect_true(is.na(tab$gain_se[1]) && all(tab$gain_se[-1] > 0))
  # The paired noise is far below that of a total.
  expect_true(all(tab$gain_se[-1] < tab$heldout_se[-1]))
  expect_lt(tab$heldout[1], tab$heldout[3] - 3 * tab$heldout_se[3])
  expect_equal(tab$ICL, tab$BIC + 2 * tab$entropy)
  # The chosen fit is the one scored in the table (kept as it was fitted).
  expect_identical(tab$logLik[3], fit$objective)
  expect_identical(tab$df[3], fit$df)
  expect_gt(model_accuracy(t(fit$memberships), d$cls), 0.98)
  out <- utils::capture.output(print(fit))
  expect_true(any(grepl(paste("^classes: 3 of 1:5, the last count whose",
                              "held-out log-likelihood gain over the one",
                              "before exceeded 2.24 standard errors"), out)))
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(plot(fit, type = "selection", main = "t"))
  # Tables of older fits, without gains or without held-out scores, still
  # draw and print as those versions chose.
  old <- fit
  old$selection$gain <- old$selection$gain_se <- NULL
  expect_silent(plot(old, type = "selection"))
  expect_match(ZEPHOR:::.zephor_selection_line(old),
               "the fewest within 2 standard errors")
  old$selection$heldout <- old$selection$heldout_se <- NULL
  expect_silent(plot(old, type = "selection"))
  expect_match(ZEPHOR:::.zephor_selection_line(old), "chosen by ICL")
  expect_error(plot(zephor(d$x, d$tissue, 2, verbose = FALSE),
                    type = "selection"), "no selection table")
})

test_that("the count is the last before the first step within noise", {
  step <- ZEPHOR:::.zephor_select_step
  # gain, its standard error, z, the index kept.
  cases <- list(
    list(c(NA, 50, 30, 1), c(NA, 5, 5, 5), 2, 3L),     # third step is noise
    list(c(NA, 50, 30, 20), c(NA, 5, 5, 5), 2, 4L),    # every step counts
    list(c(NA, 5, 80, 80), c(NA, 5, 5, 5), 2, 1L),     # no jump past noise
    list(c(NA, -50, 80), c(NA, 5, 5), 2, 1L),          # a loss stops it
    list(c(NA, 10, 10), c(NA, 5, 5), 2, 1L),           # at the threshold: no
    list(c(NA, 10.1, 10), c(NA, 5, NA), 2, 2L),        # no spread: no step
    list(c(NA, 10, NA), c(NA, 0, 0), 2, 2L),           # exact gain, no noise
    list(NA, NA, 2, 1L))                               # one count
  for (cs in cases)
    expect_identical(step(cs[[1]], cs[[2]], cs[[3]]), cs[[4]],
                     info = paste(cs[[1]], collapse = " "))
  # A refused step ends the choice as a noisy one does.
  expect_identical(step(c(NA, 50, 30, 20), rep(5, 4), 2,
                        c(NA, FALSE, TRUE, FALSE)), 2L)
  expect_identical(step(c(NA, 50, 30), rep(5, 3), 2, c(NA, NA, FALSE)), 3L)
  # The threshold shares 5% among the steps tried.
  expect_equal(ZEPHOR:::.zephor_select_z(11L), qnorm(1 - 0.005))
  expect_equal(ZEPHOR:::.zephor_select_z(2L), qnorm(0.95))
})

test_that("the most overlapping pair: its overlap and its spread over tissues", {
  sub <- ZEPHOR:::.zephor_submode
  # Items 1-60 are shared between classes 1 and 2 as one class's two
  # halves, a:b in every tissue; items 61-90 are class 3's alone.
  halves <- function(a, tissue) {
    p <- cbind(rep(c(a, 0), c(60, 30)), rep(c(1 - a, 0), c(60, 30)),
               rep(c(0, 1), c(60, 30)))
    sub(p, factor(tissue))
  }
  tis <- rep(c("s1", "s2", "s3"), 30)
  # A coin toss takes off log 2 per item when merged; the ratio is the
  # same in every tissue.
  r <- halves(0.5, tis)
  expect_equal(r[["overlap"]], log(2))
  expect_equal(r[["spread"]], 0)
  expect_identical(unname(r[c("j", "k")]), c(1, 2))
  xl <- function(v) v * log(v)
  expect_equal(halves(0.8, tis)[["overlap"]],
               -(xl(0.8) + xl(0.2)))
  # Two classes mixed differently in the tissues (s1 mostly class 1, s2
  # mostly class 2): their ratio spreads. The oracle is the weighted sd of
  # the log ratio of summed memberships (plus a half, as the code).
  p <- cbind(c(rep(0.7, 40), rep(0.2, 40)), c(rep(0.3, 40), rep(0.8, 40)))
  tis2 <- factor(rep(c("s1", "s2"), each = 40))
  lr <- log((c(28, 8) + 0.5) / (c(12, 32) + 0.5))
  expect_equal(sub(p, tis2)[["spread"]], sqrt(mean((lr - mean(lr))^2)))
  # One tissue, or tissues holding fewer than 10 of the pair's items but
  # one: the tissues cannot tell.
  expect_true(is.na(halves(0.5, rep("s1", 90))[["spread"]]))
  expect_true(is.na(sub(p[c(1:40, 41:45), ], tis2[c(1:40, 41:45)])[["spread"]]))
  expect_identical(sub(matrix(1, 5, 1), factor(rep("a", 5)))[["overlap"]], 0)
  # The step refuses a pair only when it overlaps by half a coin toss and
  # keeps its ratio (NA never refuses); switched off (the bench's old rule)
  # it never does.
  veto <- ZEPHOR:::.zephor_submode_veto
  expect_identical(veto(c(0.5, 0.1, 0.5, 0.5, NA), c(0.1, 0.1, 0.5, NA, 0.1)),
                   c(TRUE, FALSE, FALSE, FALSE, FALSE))
  old <- ZEPHOR:::.zephor_select_submode
  utils::assignInNamespace(".zephor_select_submode", FALSE, "ZEPHOR")
  on.exit(utils::assignInNamespace(".zephor_select_submode", old, "ZEPHOR"))
  expect_false(any(veto(c(0.5, 0.1), c(0.1, 0.1))))
})

test_that("a count refused as sub-modes is said in the print line", {
  # A table as a selection leaves it: 3 chosen, 4's gain stands out but its
  # top pair overlaps like one class's two modes in every tissue alike.
  z <- ZEPHOR:::.zephor_select_z(4L)
  tab <- data.frame(n_classes = 2:5, heldout = c(-900, -800, -700, -650),
                    gain = c(NA, 100, 100, 50), gain_se = c(NA, 10, 10, 10),
                    overlap = c(0.01, 0.02, 0.5, 0.5),
                    tissue_spread = c(1, 1, 0.1, 0.1))
  expect_identical(ZEPHOR:::.zephor_select_step(
    tab$gain, tab$gain_se, z,
    ZEPHOR:::.zephor_submode_veto(tab$overlap, tab$tissue_spread)), 2L)
  tab$chosen <- tab$n_classes == 3L
  fit <- list(classes = 1:3, selection = tab)
  line <- ZEPHOR:::.zephor_selection_line(fit)
  fit$selection$BIC <- fit$selection$ICL <- -2 * tab$heldout + 10
  fit$selection$converged <- TRUE
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  expect_silent(ZEPHOR:::.zephor_plot_selection(fit))
  expect_match(line, paste("^classes: 3 of 2:5, the last count .* 2.13",
                           "standard errors; 4 was refused: two of its",
                           "classes look like one class's two modes",
                           "\\(overlap 0.50, spread over the tissues 0.10\\)$"))
  # Stopped by noise, or with the pair's ratio moving between tissues: no
  # refusal to tell.
  for (change in list(list(gain = c(NA, 100, 5, 50)),
                      list(tissue_spread = c(1, 1, 0.9, 0.1)))) {
    t2 <- utils::modifyList(tab, change)
    expect_false(grepl("refused", ZEPHOR:::.zephor_selection_line(
      list(classes = 1:3, selection = t2))))
  }
})

test_that("a nested start splits the widest class along its two modes", {
  split <- ZEPHOR:::.zephor_split_class
  rnd_with_seed(11, {
    # Class 1 holds two blobs apart on the second feature, class 2 one
    # tight blob; memberships soft, as a fit leaves them.
    z <- rbind(cbind(rnorm(40, 0, 0.3), rnorm(40, -3, 0.3)),
               cbind(rnorm(60, 0, 0.3), rnorm(60, 3, 0.3)),
               cbind(rnorm(50, 6, 0.3), rnorm(50, 0, 0.3)))
    mode <- rep(1:3, c(40, 60, 50))
    p <- cbind(ifelse(mode < 3, 0.95, 0.1), 0)
    p[, 2] <- 1 - p[, 1]
  })
  q <- split(p, z)
  expect_identical(dim(q), c(150L, 3L))
  expect_equal(rowSums(q), rep(1, 150))
  expect_identical(q[, 2], p[, 2])
  expect_equal(q[, 1] + q[, 3], p[, 1])
  # Each blob lands on its own side, with 0.9 of the class's membership.
  side <- q[, 1] > q[, 3]
  expect_identical(length(unique(side[mode == 1])), 1L)
  expect_identical(length(unique(side[mode == 2])), 1L)
  expect_false(side[1] == side[41])
  expect_equal(pmax(q[, 1], q[, 3]), 0.9 * p[, 1])
  q4 <- split(q, z)
  expect_identical(dim(q4), c(150L, 4L))
  expect_equal(rowSums(q4), rep(1, 150))
})

test_that("a seeded selection repeats itself exactly", {
  d <- select_fixture(seed = 3, n = 240)
  set.seed(5)
  a <- zephor(d$x, d$tissue, 2:4, verbose = FALSE)
  set.seed(5)
  b <- zephor(d$x, d$tissue, 2:4, verbose = FALSE)
  expect_identical(a$memberships, b$memberships)
  expect_identical(a$selection[names(a$selection) != "seconds"],
                   b$selection[names(b$selection) != "seconds"])
  # Every kind of start that fixes no count can start every count.
  s <- zephor(d$x, d$tissue, 2:3, init = "sphered", verbose = FALSE)
  expect_identical(s$selection$start, c("sphered", "sphered"))
})

test_that("folds keep every tissue in every training set", {
  tissue <- factor(rep(c("one", "two", "seven", "twelve"), c(1, 2, 7, 12)))
  set.seed(1)
  fold <- ZEPHOR:::.zephor_folds(tissue, 5L)
  # A tissue of one item is never held out; the others are spread evenly.
  expect_identical(fold[tissue == "one"], 0L)
  expect_identical(sort(fold[tissue == "two"]), 1:2)
  for (l in c("seven", "twelve")) {
    n_per <- tabulate(fold[tissue == l], 5L)
    expect_lte(max(n_per) - min(n_per), 1L)
    expect_lt(max(n_per), sum(tissue == l))
  }
})

test_that("the held-out score is the fold fits' normalised likelihood of the held-out items", {
  # Oracle: each fold refitted by the R-stepped loop from the same start,
  # its held-out items scored in plain R from the native densities.
  d <- select_fixture(seed = 4, n = 150)
  tissue <- factor(d$tissue)
  set.seed(2)
  fit <- zephor(d$x, tissue, 2, groups = list(1, 2:3), verbose = FALSE)
  z <- ZEPHOR:::.zephor_standardise(d$x, fit$scaling)
  fold <- ZEPHOR:::.zephor_folds(tissue, 3L)
  p0 <- t(fit$memberships)
  got <- ZEPHOR:::.zephor_heldout(fit, d$x, tissue, fold, 10L, 500L, 1e-5,
                                  FALSE, p0)
  std <- list(breaks = fit$scaling$breaks, groups = fit$grid$groups)
  s <- fit$scaling$scale
  want <- rep(NA_real_, nrow(z))
  for (v in 1:3) {
    out <- fold == v
    grid <- bin_features(z[!out, ], grid = std)
    setup <- ZEPHOR:::.zephor_setup(grid, 1, tissue[!out], 2L, fit$alpha)
    setup$kernel_precision <- fit$kernel_precision * outer(s, s)
    run <- ZEPHOR:::.zephor_run_stepped(setup, p0[, !out], 10L, 500L, 1e-5,
                                        FALSE)
    fs <- run$native$fs_binned
    a <- run$native$a
    held <- bin_features(z[out, ], grid = std)$bin_index
    for (i in which(out)) {
      r <- match(i, which(out))
      lik <- 0
      for (k in 1:2) {
        dens <- 1
        for (g in 1:2) {
          nb <- grid$group_bins[g]
          zk <- sum(fs[seq_len(nb), g, k]) * prod(grid$bin_width[grid$groups[[g]]])
          dens <- dens * fs[held[r, g] + 1, g, k] / zk
        }
        t_i <- as.integer(tissue[i])
        lik <- lik + a[k, t_i] / sum(a[, t_i]) * dens
      }
      want[i] <- log(lik)
    }
  }
  # Reported in the data's units, like logLik.
  expect_equal(got, want - sum(log(s)), tolerance = 1e-6)
})
