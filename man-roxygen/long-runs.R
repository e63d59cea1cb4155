#' @section Long runs:
#' Replicates run in chunks of `chunk_size`, with a progress bar in
#' interactive sessions when a run takes more than a few seconds, and on
#' your [future::plan()] with `parallel = TRUE`. The result depends only on
#' the seed set by [set.seed()], not on the chunk size or the workers; see
#' *Long runs* in [band_options()].
