# A fit's memberships live in native memory that R does not count; to R
# code they must be an ordinary double matrix in every way.

in_native_memory <- function(x)
  any(grepl("ZEPHOR native memory", utils::capture.output(.Internal(inspect(x)))))

memberships_fixture <- function() {
  d <- model_small_data(n = 300)
  set.seed(1)
  list(d = d, fit = zephor(d$x, d$tissue, 3, groups = list(1:2),
                           verbose = FALSE))
}

test_that("a fit's memberships behave as an ordinary matrix", {
  f <- memberships_fixture()
  fit <- f$fit
  m <- fit$memberships
  expect_true(in_native_memory(m))
  plain <- matrix(as.vector(m), nrow(m), dimnames = dimnames(m))
  expect_false(in_native_memory(plain))
  expect_identical(m, plain)
  expect_identical(dim(m), c(300L, 3L))
  expect_identical(dimnames(m), list(rownames(f$d$x), fit$classes))
  expect_identical(rowSums(m), rowSums(plain))
  expect_identical(m[5:9, 2], plain[5:9, 2])
  expect_identical(t(m), t(plain))
  expect_identical(max.col(m, "first"), as.integer(fit$class))

  # Saved and read back as a plain vector, with the same values.
  path <- tempfile(fileext = ".rds")
  on.exit(unlink(path))
  saveRDS(fit, path)
  back <- readRDS(path)
  expect_false(in_native_memory(back$memberships))
  expect_identical(back$memberships, plain)
  expect_identical(unserialize(serialize(m, NULL, version = 2)), plain)

  # Changing a copy leaves the fit's as it was.
  copy <- fit$memberships
  copy[1, 1] <- -1
  fit2 <- fit
  fit2$memberships[2, ] <- 0
  expect_identical(fit$memberships, plain)
  expect_identical(copy[-1], plain[-1])
  expect_identical(fit2$memberships[-2, ], plain[-2, ])

  # The methods that read the memberships see the same values.
  plain_fit <- fit
  plain_fit$memberships <- plain
  expect_identical(predict(fit, f$d$x, f$d$tissue),
                   predict(plain_fit, f$d$x, f$d$tissue))
  expect_identical(as.data.frame(fit), as.data.frame(plain_fit))
  skip_if_not_installed("generics")
  expect_identical(generics::augment(fit), generics::augment(plain_fit))
})

test_that("a forked child reads a fit's memberships", {
  skip_on_os("windows")
  fit <- memberships_fixture()$fit
  got <- parallel::mclapply(1:2, function(i) fit$memberships[, i] * 1,
                            mc.cores = 2L)
  expect_identical(got, list(fit$memberships[, 1], fit$memberships[, 2]))
})

test_that("the loop's kept memory is freed only when nothing else refers to it", {
  d <- model_small_data(n = 200)
  grid <- bin_features(d$x, list(1, 2), n_breaks = 10)
  tissue <- factor(d$tissue)
  s <- ZEPHOR:::.zephor_setup(grid, ZEPHOR:::.zephor_default_bandwidth(
    d$x, grid$groups), tissue, 2L)
  p0 <- matrix(rep(c(0.25, 0.75), 200), 2)
  run <- ZEPHOR:::.zephor_run(s, p0, 2, 3, 0, FALSE, keep_work = TRUE)
  box <- run$native$work
  expect_true(in_native_memory(box$p))
  ZEPHOR:::.zephor_drop_work(run)
  expect_null(box$p)
  ZEPHOR:::.zephor_drop_work(run)
  # A vector that something else holds is only unbound, and still reads.
  fit <- memberships_fixture()$fit
  want <- fit$memberships + 0
  for (held in list(fit$memberships, want + 0)) {
    box$p <- held
    .Call(ZEPHOR:::ZEPHOR_free_work, box)
    expect_null(box$p)
    expect_identical(held + 0, want)
  }
  expect_identical(fit$memberships + 0, want)
})
