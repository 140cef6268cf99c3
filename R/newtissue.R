# Memberships and tissue posteriors of new items under a fitted model
# (see ?newtissue).
newtissue <- function(tissue_label, group_label, n_classes, bin_index,
                      smoothed_density, alpha, n_iter) {
  .Call(ZEPHOR_newtissue, tissue_label, group_label, n_classes, bin_index,
        smoothed_density, alpha, n_iter)
}
