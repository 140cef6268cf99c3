library(testthat)
library(ZEPHOR)

test_check("ZEPHOR")
