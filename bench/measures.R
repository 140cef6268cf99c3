# Measures shared by the quality panel and the comparison of count rules.

# Adjusted Rand index of two labellings of the same items.
ari <- function(a, b) {
  tab <- table(a, b)
  c2 <- function(v) sum(v * (v - 1) / 2)
  s <- c2(tab); sa <- c2(rowSums(tab)); sb <- c2(colSums(tab))
  e <- sa * sb / c2(sum(tab))
  if (sa + sb == 2 * e) return(1)
  (s - e) / ((sa + sb) / 2 - e)
}
