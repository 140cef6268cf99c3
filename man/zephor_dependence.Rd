\name{zephor_dependence}
\alias{zephor_dependence}
\title{Dependence between feature groups within the fitted classes}
\description{
  The model takes an item's feature groups as independent given its class.
  This diagnostic lists, for every fitted class, the correlation between
  every two features of different groups within that class (weighted by
  the memberships). Correlations far from 0 mean that the data break the
  assumption, and that classes which differ only in how features vary
  together cannot be told apart by the model.
}
\usage{
zephor_dependence(fit, x)
}
\arguments{
  \item{fit}{a \code{\link{zephor}} fit.}
  \item{x}{the data of the fit (the same items and features).}
}
\value{
  A data frame with columns \code{class}, \code{feature1}, \code{feature2}
  and \code{correlation}, one row per class and pair of features of
  different groups, the largest absolute correlations first.
}
\seealso{\code{\link{zephor}}, section \dQuote{Where the model cannot
  follow}}
\examples{
x <- MASS::crabs[, 4:8]
set.seed(1)
fit <- zephor(x, rep("all", nrow(x)), n_classes = 4, verbose = FALSE)
head(zephor_dependence(fit, x))   # size measures move together in every class
}
\keyword{models}
