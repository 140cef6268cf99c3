# One-pass scoring of items against fitted densities and given tissue
# posteriors (see ?predictlogsum).
predictlogsum <- function(tissue_label, group_label, n_classes, bin_index,
                          smoothed_density, a) {
  .Call(ZEPHOR_predictlogsum, tissue_label, group_label, n_classes, bin_index,
        smoothed_density, a)
}
