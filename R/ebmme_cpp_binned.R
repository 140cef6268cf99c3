# Fit of the mixed-membership model over binned features
# (see ?ebmme_cpp_binned).
ebmme_cpp_binned <- function(item_data, tissue_label, group_label,
                             kernel_precision, p, alpha, n_outer, n_inner,
                             n_classes, bin_index, bin_coords, n_bins) {
  .Call(ZEPHOR_ebmme_cpp_binned, item_data, tissue_label, group_label,
        kernel_precision, p, alpha, n_outer, n_inner, n_classes, bin_index,
        bin_coords, n_bins)
}
