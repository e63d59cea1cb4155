# Fixtures of the tests of as_curves(): the same curves in every layout.

# Five named curves on six unequally spaced grid points, in every layout.
curve_fixture <- function() {
  x <- with_seed(21, smooth_curves(5, G = 6))
  dimnames(x) <- list(NULL, c("a", "b", "c", "d", "e"))
  x
}
fixture_grid <- c(0, 0.125, 0.25, 0.5, 0.75, 1)

# The long table of a matrix, rows shuffled.
long_table <- function(x, grid, shuffle = 5) {
  long <- data.frame(
    id = rep(colnames(x), each = nrow(x)),
    time = rep(grid, ncol(x)),
    y = as.vector(x)
  )
  long[with_seed(shuffle, sample(nrow(long))), ]
}

# Expects both bands of `curves` to be exactly those of the matrix `x` on
# `grid`, names and labels included.
expect_same_bands <- function(curves, x, grid) {
  for (fn in band_fns) {
    band <- with_seed(7, fn(curves, B = 30))
    reference <- with_seed(7, fn(x, B = 30, grid = grid))
    expect_identical(band_values(band), band_values(reference))
  }
}
