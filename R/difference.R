#' Simultaneous confidence band for the difference of two mean curves
#'
#' Compares two independent samples of curves on a common grid: builds a band
#' that covers the whole difference of the mean functions,
#' \eqn{\mu_1(t) - \mu_2(t)}{mu_1(t) - mu_2(t)} at every grid point at once,
#' with probability `level`, and tests whether the two mean curves are equal.
#'
#' With \eqn{\bar x_g(t)}{xbar_g(t)} and \eqn{s_g(t)} the mean curve and the
#' standard deviation (divisor \eqn{n_g - 1}) of group \eqn{g}, the band is
#' \deqn{\bar x_1(t) - \bar x_2(t) \pm c \, scale(t), \quad scale(t) =
#'   \max(\sqrt{s_1^2(t)/n_1 + s_2^2(t)/n_2}, ridge),}{
#' xbar_1(t) - xbar_2(t) +/- c scale(t),
#'   scale(t) = max(sqrt(s_1^2(t)/n_1 + s_2^2(t)/n_2), ridge),}
#' and the test statistic is the largest studentized difference, the Welch
#' max-t statistic \eqn{T = \max_t |\bar x_1(t) - \bar x_2(t)| /
#' scale(t)}{T = max_t |xbar_1(t) - xbar_2(t)| / scale(t)}. The two methods
#' differ in where the critical value \eqn{c} comes from.
#'
#' @section The permutation method (the default):
#' `method = "permutation"` draws `B` random relabellings of the pooled
#' curves: each splits the \eqn{n_1 + n_2} curves at random into groups of
#' \eqn{n_1} and \eqn{n_2}, and records the Welch max-t statistic
#' \eqn{T^*_p}{T*_p} of that split, computed exactly as \eqn{T} (each group's mean
#' and standard deviation of the relabelled curves). The critical value
#' \eqn{c} is the \eqn{\lceil level (B + 1) \rceil}{ceiling(level (B + 1))}-th
#' smallest of the `B` statistics, and the p-value is
#' \deqn{p = (1 + K) / (1 + B), \quad K = \#\{p : T^*_p \ge T\},}{
#' p = (1 + K) / (1 + B),  K = #{p : T*_p >= T},}
#' never below \eqn{1 / (B + 1)} (Phipson and Smyth 2010). When the two
#' groups come from the same distribution (so that the curves are
#' exchangeable), this test of equal means is exact: it rejects at level
#' \eqn{\alpha}{alpha} with probability at most \eqn{\alpha}{alpha}, exactly
#' \eqn{\alpha}{alpha} when \eqn{\alpha (B + 1)}{alpha (B + 1)} is whole, for any number of
#' curves and any distribution of the curves. It is the classical maximum-t
#' permutation test of Westfall and Young (1993), applied to the grid points
#' of a curve (see also Pesarin and Salmaso 2010), with Welch's
#' (unpooled) standard error: with unequal covariances the studentized
#' statistic of every grid point keeps its asymptotic standard normal
#' distribution under relabelling (Janssen 1997), and the maximum over the
#' grid keeps its level asymptotically when the groups are of equal size or
#' their covariance functions differ only by a factor (the same correlation
#' function). There is no calibration: `calibration$outer` is 0.
#'
#' The band is built from the same relabellings. Its coverage of a
#' difference other than zero rests on the permutation distribution of the
#' studentized statistic hardly moving with the difference (the relabelled
#' groups' Welch variances take up a shift); in the simulations below it
#' held its level under shifts and bumps of moderate size. Unlike the
#' bootstrap band, it is not exactly shift-equivariant: adding a curve to
#' one group moves the center by that curve but changes the relabelled
#' statistics, and so the critical value, a little.
#'
#' **When to prefer the bootstrap.** With groups of different sizes *and*
#' differently shaped covariance functions (other correlations, not only
#' other variances), the relabelled curves mix the two covariances in other
#' proportions than the difference of means does, and the permutation test
#' is not exact even for many curves: in the simulations its size at 0.05
#' was about 0.03 with the smaller group the more variable one and 0.06 the
#' other way round, with non-uniform p-values (see *Coverage*). There,
#' use `method = "bootstrap"`, which resamples each group on its own.
#'
#' @section The bootstrap method:
#' `method = "bootstrap"`, or any of `type`, `weights` and
#' `calibrate = TRUE`, which belong to it (with `method` left at its default
#' they choose the bootstrap; with `method = "permutation"` given explicitly
#' they are an error of class `kestrova_error_argument`). Each bootstrap
#' replicate \eqn{b} reweights the curves of each group with
#' its own row of [bootstrap_weights()] and records
#' \deqn{T^*_b = \max_t \frac{|(\bar x^*_1(t) - \bar x^*_2(t)) - (\bar x_1(t)
#'   - \bar x_2(t))|}{\max(\sqrt{s^{*2}_1(t)/n_1 + s^{*2}_2(t)/n_2}, ridge)},}{
#' T*_b = max_t |(xbar*_1(t) - xbar*_2(t)) - (xbar_1(t) - xbar_2(t))|
#'        / max(sqrt(s*_1^2(t)/n_1 + s*_2^2(t)/n_2), ridge),}
#' with the weighted means and standard deviations of the replicate. The
#' critical value \eqn{c} is the
#' \eqn{\lceil L (B + 1) \rceil}{ceiling(L (B + 1))}-th smallest of the
#' `B` statistics, at a level \eqn{L} calibrated so that the band holds
#' `level` (see *Calibration*). It was less powerful than the permutation
#' test in every setting measured, most with heavy-tailed curves, and its
#' band had rare very wide draws there.
#'
#' @section Calibration:
#' (The bootstrap method.) Taken at `level` itself, the bootstrap-t quantile does not hold `level`
#' with few curves: with 10 + 10 curves and multinomial weights the band
#' covered the true difference in 0.91 to 0.96 of the samples at level 0.90,
#' and with Bayesian weights in 0.80 to 0.83 (see *Coverage*). The level is
#' therefore calibrated by the iterated bootstrap that [confidence_band()]
#' runs with `calibrate = TRUE` (the same estimate, sizes, stopping rule and
#' Monte Carlo error), in which
#' pairs of outer resamples, one of each group, play the part of pairs of
#' samples. Each pair's inner replicates draw each group's weights like the
#' band's from that group's resample, and are studentized around the
#' pair's difference of means; the pair's own statistic is taken around the
#' sample's difference, the truth of the bootstrap world. With multinomial
#' weights the band is calibrated while the smaller group has fewer than 100
#' curves, Bayesian bands below 1000. Your own
#' `weights` cannot be imitated: with them the level is not calibrated.
#' In runs of one sample per setting and 8 seeds (`B = 2000`) the critical
#' value moved by 0.8% to 3.1% at levels 0.90 and 0.95 and 3.5% to 7.7%
#' at 0.99; the calibration costs about 0.2 to 1 s of CPU time at level 0.95
#' for 10 + 10 to 50 + 50 curves on 40 grid points (1 to 4 s at 0.99).
#' `B` should be at least \eqn{10 / (1 - L)}: a smaller `B` gives a warning
#' of class `kestrova_warning_calibration`.
#'
#' @section Testing equal mean curves:
#' `excludes_zero` marks the grid points where the
#' band leaves out zero, that is, where
#' \eqn{|\bar x_1(t) - \bar x_2(t)| / scale(t) > c}{|xbar_1(t) - xbar_2(t)| /
#' scale(t) > c}, and the band leaves out zero somewhere exactly when
#' \eqn{T > c}. For both methods the p-value is the smallest \eqn{1 - level} at which the
#' band, with the same seed, `B` and settings, leaves out zero:
#' `any(band$excludes_zero)` is true exactly when
#' \deqn{p \le 1 - level.}{p <= 1 - level.}
#' For the permutation method band and test use the same relabellings and
#' \eqn{p = (1 + K) / (B + 1)} (above); `p_value_se` is its binomial Monte
#' Carlo standard error, \eqn{\sqrt{x (1 - x) / B}}{sqrt(x (1 - x) / B)} with
#' \eqn{x = (B - K) / (B + 1)}, the error against the p-value of all
#' relabellings. For the bootstrap it is computed as for [mean_test()] (see
#' there): with \eqn{K = \#\{b : T^*_b \ge T\}}{K = #{b : T*_b >= T}},
#' \deqn{p = 1 - G((B - K) / (B + 1)),}{p = 1 - G((B - K) / (B + 1)),}
#' \eqn{G} the calibration's estimated coverage; uncalibrated (your own
#' `weights`, or 100 curves per group and more) \eqn{p = (1 + K) / (B + 1)},
#' the Monte Carlo p-value. It is never zero. In code, allow for rounding:
#' `p_value <= 1 - level + 1e-9`, since `1 - 0.9` is just below `0.1` in
#' double precision.
#'
#' @section Paired curves:
#' `difference_band()` is for two independent samples. When every curve of
#' one group has a partner in the other (the same subject before and after a
#' treatment, say), the differences of the pairs are one sample and their
#' mean curve is the mean difference: use [confidence_band()] on the
#' differences, `confidence_band(after - before)`, and [mean_test()] with
#' `mu0 = 0` to test for no change. This uses the pairing, which the
#' two-sample band ignores.
#'
#' @section Computation:
#' Relabellings are drawn like the bootstrap weights: from dqrng's
#' Xoroshiro128++ generator, by blocks of relabellings from streams of one
#' seed taken from R's stream when the band starts (each relabelling takes
#' one uniform per curve; the \eqn{n_1} curves with the smallest form the
#' first group), so the result depends only on [set.seed()], not on
#' `chunk_size` or on `parallel`, where future workers draw their own. A
#' relabelling's statistic is computed in R with one addition per curve and
#' grid point, curve after curve, for all relabellings of a chunk at once,
#' and the variances from the deviations from each relabelled group's mean:
#' no matrix product, so the statistics are the same bit for bit on every
#' machine and in every chunk. It costs about \eqn{5 B n G}{5 B n G}
#' elementary operations in R for \eqn{n = n_1 + n_2}{n = n_1 + n_2} curves on
#' \eqn{G} grid points (`bench/bench-permutation.R`, default `B`, CPU
#' time): 0.1 s for 20 + 20 and 50 + 50 curves on 40 grid points (the
#' calibrated bootstrap 0.3 and 0.8 s), 0.4 s for 100 + 100 on 100 and 3.6 s
#' for 200 + 200 on 500 (the bootstrap, no longer calibrated from 100 curves
#' per group, 0.12 and 1.3 s).
#'
#' The bootstrap's two-sample statistic is computed in R, one chunk of replicates at a time, with matrix products:
#' each group's curves are first centred at their sample mean, and for the
#' `B` x `n` weights `W` of a chunk and the centred curves `Y` (grid points x
#' curves) the deviations of the replicate means are `W %*% t(Y)` and their
#' spreads `W %*% t(Y^2)` minus the squared deviations. Centring first keeps
#' the subtraction harmless: the squared deviation of a replicate mean is
#' about \eqn{1/n} of the mean square it is subtracted from. Memory is a few
#' chunk-by-grid matrices. The matrix products run on R's BLAS, so the
#' statistics are reproducible with [set.seed()] on one machine, but not bit
#' for bit across BLAS builds (an optimised BLAS may sum in another order).
#'
#' Each group draws its weights as a one-sample band does, from a seed of
#' its own taken from R's stream when the band starts (the first group's
#' first), so the result does not depend on `chunk_size` or on `parallel`
#' and future workers draw the weights themselves. Swapping the groups
#' therefore changes the draws; with your own weights, `weights = list(w1, w2)`, the
#' band of `(curves2, curves1)` with `list(w2, w1)` is the negated band of
#' `(curves1, curves2)` with the same critical value.
#'
#' @section Coverage:
#' The permutation method, measured by simulation
#' (`tools/twosample-simulation.R`, results in `tools/twosample-results.md`:
#' families of `tools/simulation-families.R` on 40 grid points, `B = 999`,
#' 900 data sets per null setting and 225 per alternative). Under equal
#' means (covariance "unequal": the second group's deviations 1.5 times as
#' large; "shape": the second group from another, rougher family) the share
#' of data sets rejected at 0.05 (Monte Carlo standard error) and at 0.01 /
#' 0.10:
#'
#' \tabular{lrrlll}{
#'   family \tab n1 \tab n2 \tab covariance \tab reject 0.05 \tab p <= 0.01 / 0.10 \cr
#'   smooth \tab 20 \tab 20 \tab equal \tab 0.050 (0.007) \tab 0.013 / 0.087 \cr
#'   smooth \tab 50 \tab 50 \tab equal \tab 0.038 (0.006) \tab 0.008 / 0.086 \cr
#'   rough \tab 20 \tab 20 \tab equal \tab 0.058 (0.008) \tab 0.012 / 0.119 \cr
#'   heavy \tab 20 \tab 20 \tab equal \tab 0.046 (0.007) \tab 0.009 / 0.108 \cr
#'   heavy \tab 50 \tab 50 \tab equal \tab 0.048 (0.007) \tab 0.010 / 0.086 \cr
#'   skewed \tab 20 \tab 20 \tab equal \tab 0.044 (0.007) \tab 0.008 / 0.089 \cr
#'   smooth \tab 15 \tab 45 \tab unequal \tab 0.039 (0.006) \tab 0.006 / 0.078 \cr
#'   smooth \tab 20 \tab 20 \tab unequal \tab 0.053 (0.007) \tab 0.012 / 0.108 \cr
#'   skewed \tab 20 \tab 20 \tab unequal \tab 0.046 (0.007) \tab 0.009 / 0.101 \cr
#'   smooth \tab 15 \tab 45 \tab shape \tab 0.034 (0.006) \tab 0.007 / 0.080 \cr
#' }
#'
#' Under shifts and bumps of moderate size (20 + 20 and 50 + 50 curves,
#' equal covariances), the power at 0.05 of the permutation test, of the
#' bootstrap method and of fda's `tperm.fd` (default 200 permutations) on
#' the same data sets, the coverage of the true difference by the 95%
#' bands and the 99th percentile of their mean half-width:
#'
#' \tabular{lrllllll}{
#'   family \tab n \tab change \tab permutation \tab bootstrap \tab tperm.fd \tab cover (perm / boot) \tab 99% half-width (perm / boot) \cr
#'   smooth \tab 20 \tab bump \tab 0.640 (0.032) \tab 0.653 (0.032) \tab 0.653 (0.032) \tab 0.960 / 0.951 \tab 1.46 / 1.48 \cr
#'   smooth \tab 20 \tab shift \tab 0.627 (0.032) \tab 0.613 (0.032) \tab 0.640 (0.032) \tab 0.956 / 0.956 \tab 1.46 / 1.49 \cr
#'   smooth \tab 50 \tab bump \tab 0.644 (0.032) \tab 0.640 (0.032) \tab 0.684 (0.031) \tab 0.920 / 0.924 \tab 0.86 / 0.87 \cr
#'   smooth \tab 50 \tab shift \tab 0.702 (0.030) \tab 0.711 (0.030) \tab 0.720 (0.030) \tab 0.951 / 0.951 \tab 0.85 / 0.86 \cr
#'   heavy \tab 20 \tab bump \tab 0.707 (0.030) \tab 0.604 (0.033) \tab 0.711 (0.030) \tab 0.947 / 0.969 \tab 1.91 / 4.04 \cr
#'   heavy \tab 20 \tab shift \tab 0.751 (0.029) \tab 0.609 (0.033) \tab 0.782 (0.028) \tab 0.942 / 0.960 \tab 1.83 / 3.73 \cr
#'   heavy \tab 50 \tab bump \tab 0.676 (0.031) \tab 0.618 (0.032) \tab 0.684 (0.031) \tab 0.942 / 0.947 \tab 1.11 / 2.14 \cr
#'   heavy \tab 50 \tab shift \tab 0.773 (0.028) \tab 0.716 (0.030) \tab 0.773 (0.028) \tab 0.969 / 0.973 \tab 1.02 / 1.48 \cr
#' }
#'
#' The permutation test held 0.05 within two standard errors in every
#' setting with equal sizes or covariances of the same shape (0.038 to
#' 0.058), but not with 15 + 45 curves of differently shaped covariances
#' (0.034, p-values not uniform; 0.06 the other way round, 45 + 15, in an
#' earlier run). Pooled over the 1800 paired data sets it rejected 0.690
#' against 0.706 for `tperm.fd` and 0.646 for the bootstrap; `tperm.fd`'s
#' p-value is a share of its 200 permutations (0 included), so at 0.05 its
#' size is 11/201 = 0.055 under exchangeable groups: at that size
#' (p <= 0.055) the permutation test rejected 0.006 (0.005) more often.
#' With heavy tails the bootstrap band's widest draws were about twice as
#' wide as the permutation band's.
#'
#' The bootstrap method, measured by simulation (`tools/difference-simulation.R`: curves on 40
#' grid points; 600 pairs of samples per setting, `B = 1000`). "gaussian":
#' both groups have the mean \eqn{\sin(2\pi t)}{sin(2 pi t)}, four random
#' Gaussian Fourier components and white noise, and the second group's curves
#' vary 1.5 times as much, so the true difference is zero. "skewed": the same
#' components with centred exponential scores, and mean curves that differ by
#' \eqn{0.5 t}. The table gives the share of samples whose calibrated band
#' covered the whole true difference (Monte Carlo standard error in
#' parentheses), the mean half-width of the 95% band, under equal means the
#' share of samples in which the test rejected, `p_value <= 0.10` /
#' `<= 0.05` (one minus the coverage, as the p-value matches the band), and
#' the coverage of the uncalibrated band (the quantile at `level` itself) at
#' 0.90 / 0.95, from the same statistics.
#'
#' \tabular{llrrllrll}{
#'   family \tab weights \tab n1 \tab n2 \tab cover 0.90 \tab cover 0.95
#'   \tab width \tab reject \tab uncalibrated \cr
#'   gaussian \tab multi \tab 10 \tab 10 \tab
#'     0.900 (0.012) \tab 0.953 (0.009) \tab 2.64 \tab 0.100 / 0.047 \tab
#'     0.910 / 0.963 \cr
#'   gaussian \tab multi \tab 20 \tab 20 \tab
#'     0.893 (0.013) \tab 0.957 (0.008) \tab 1.66 \tab 0.107 / 0.043 \tab
#'     0.910 / 0.957 \cr
#'   gaussian \tab multi \tab 50 \tab 50 \tab
#'     0.890 (0.013) \tab 0.943 (0.009) \tab 1.00 \tab 0.110 / 0.057 \tab
#'     0.888 / 0.947 \cr
#'   gaussian \tab multi \tab 20 \tab 10 \tab
#'     0.900 (0.012) \tab 0.957 (0.008) \tab 2.58 \tab 0.100 / 0.043 \tab
#'     0.915 / 0.970 \cr
#'   gaussian \tab multi \tab 10 \tab 50 \tab
#'     0.908 (0.012) \tab 0.962 (0.008) \tab 1.74 \tab 0.092 / 0.038 \tab
#'     0.912 / 0.960 \cr
#'   skewed \tab multi \tab 10 \tab 10 \tab
#'     0.935 (0.010) \tab 0.967 (0.007) \tab 2.18 \tab  \tab
#'     0.947 / 0.978 \cr
#'   skewed \tab multi \tab 20 \tab 20 \tab
#'     0.902 (0.012) \tab 0.958 (0.008) \tab 1.34 \tab  \tab
#'     0.920 / 0.963 \cr
#'   skewed \tab multi \tab 50 \tab 50 \tab
#'     0.927 (0.011) \tab 0.963 (0.008) \tab 0.78 \tab  \tab
#'     0.922 / 0.967 \cr
#'   skewed \tab multi \tab 20 \tab 10 \tab
#'     0.930 (0.010) \tab 0.960 (0.008) \tab 1.95 \tab  \tab
#'     0.932 / 0.972 \cr
#'   skewed \tab multi \tab 10 \tab 50 \tab
#'     0.905 (0.012) \tab 0.962 (0.008) \tab 2.07 \tab  \tab
#'     0.898 / 0.955 \cr
#'   gaussian \tab bayes \tab 10 \tab 10 \tab
#'     0.923 (0.011) \tab 0.980 (0.006) \tab 3.07 \tab 0.077 / 0.020 \tab
#'     0.830 / 0.895 \cr
#'   gaussian \tab bayes \tab 20 \tab 20 \tab
#'     0.888 (0.013) \tab 0.945 (0.009) \tab 1.75 \tab 0.112 / 0.055 \tab
#'     0.837 / 0.905 \cr
#'   gaussian \tab bayes \tab 50 \tab 50 \tab
#'     0.912 (0.012) \tab 0.960 (0.008) \tab 1.02 \tab 0.088 / 0.040 \tab
#'     0.892 / 0.940 \cr
#'   skewed \tab bayes \tab 10 \tab 10 \tab
#'     0.927 (0.011) \tab 0.988 (0.004) \tab 2.45 \tab  \tab
#'     0.825 / 0.897 \cr
#'   skewed \tab bayes \tab 20 \tab 20 \tab
#'     0.912 (0.012) \tab 0.960 (0.008) \tab 1.38 \tab  \tab
#'     0.863 / 0.927 \cr
#'   skewed \tab bayes \tab 50 \tab 50 \tab
#'     0.897 (0.012) \tab 0.943 (0.009) \tab 0.79 \tab  \tab
#'     0.878 / 0.923 \cr
#' }
#'
#' With multinomial weights (the default) the calibrated band held its level
#' within two standard errors in the Gaussian family from 10 + 10 curves on
#' (0.89 to 0.91 at level 0.90, 0.94 to 0.96 at 0.95), where the
#' uncalibrated band over-covered with 10 curves in a group (0.91 to 0.93 at
#' 0.90 and up to 0.98 at 0.95 in this and an earlier run of 800 pairs). In
#' the skewed family it still covered 0.90 to 0.94 at level 0.90 and 0.96 to
#' 0.97 at 0.95, a little less than without the calibration (0.90 to 0.95
#' and 0.955 to 0.98). Bayesian weights under-cover without the calibration
#' (0.83 at level 0.90 and 0.90 at 0.95 with 10 + 10 curves); calibrated
#' they covered 0.89 to 0.93 at level 0.90, but over-covered at 0.95 with
#' 10 + 10 curves (0.980 and 0.988, half-widths 16% and 12% larger than with
#' multinomial weights). With fewer
#' than 20 curves in a group, Bayesian weights give a warning of class
#' `kestrova_warning_calibration`: keep the default weights for small groups.
#'
#' @inheritSection confidence_band Missing values
#' @param curves1,curves2 The curves of the two groups, on the same grid:
#'   anything [as_curves()] takes, with at least five curves each (as for
#'   the one-sample bands, fewer is an error of class
#'   `kestrova_error_data`).
#' @param B Number of replicates, a whole number of at least 1: random
#'   relabellings for the permutation method, bootstrap replicates for the
#'   bootstrap.
#' @param type Bootstrap weights, `"multinomial"` or `"bayesian"` (see
#'   [bootstrap_weights()]); giving it chooses the bootstrap method.
#' @param weights Your own bootstrap weights instead of `type`: a list of
#'   two, one for each group, each a `B` x `n_g` matrix whose rows are
#'   nonnegative and sum to one, or a function of `(n, B)` returning one.
#'   Both must give the same number of replicates. Giving them chooses the
#'   bootstrap method.
#' @param method `"permutation"` (the default: random relabellings of the
#'   pooled curves, an exact test under exchangeable groups) or
#'   `"bootstrap"` (each group resampled on its own, calibrated); see the
#'   sections of both. Left at its default, `type`, `weights` or
#'   `calibrate = TRUE` choose the bootstrap.
#' @inheritParams confidence_band
#' @return An object of class `kestrova_band` with the components listed in
#'   [confidence_band()], where `kind` is `"difference"`, `center` is the
#'   difference of the mean curves, `n` is the total number of curves and
#'   `curves` holds both groups side by side, plus
#'   \describe{
#'   \item{n1, n2}{The number of curves of each group.}
#'   \item{group}{The group (1 or 2) of every column of `curves`.}
#'   \item{statistic}{The observed statistic \eqn{T}.}
#'   \item{p_value, p_value_se}{The p-value for equal mean curves and its
#'     Monte Carlo standard error.}
#'   \item{excludes_zero}{Logical, one per grid point: the band leaves out
#'     zero there (`NA` at grid points left out).}
#'   \item{calibration}{The calibration of the level: a list of `level`
#'     (the calibrated level \eqn{L}), `nominal` (the `level` asked for),
#'     `outer` and `inner` (the number of resample pairs and of inner
#'     replicates per pair; 0 when not calibrated, always for the
#'     permutation method).}
#'   \item{statistics}{The `B` permutation or bootstrap statistics.}
#'   \item{reference}{The value of "no difference" on the band's scale: 0,
#'     or 1 with `transform = "log"`, where the band is for the ratio of the
#'     geometric mean curves.}
#'   \item{method}{`"permutation"` or `"bootstrap"`; `type` is
#'     `"permutation"` for the permutation method.}
#'   }
#' @references
#' Westfall, P. H. and Young, S. S. (1993). *Resampling-Based Multiple
#' Testing: Examples and Methods for p-Value Adjustment*. Wiley, New York.
#'
#' Janssen, A. (1997). Studentized permutation tests for non-i.i.d.
#' hypotheses and the generalized Behrens-Fisher problem. *Statistics &
#' Probability Letters*, 36, 9-21.
#'
#' Phipson, B. and Smyth, G. K. (2010). Permutation p-values should never be
#' zero: calculating exact p-values when permutations are randomly drawn.
#' *Statistical Applications in Genetics and Molecular Biology*, 9(1),
#' article 39.
#'
#' Pesarin, F. and Salmaso, L. (2010). *Permutation Tests for Complex Data:
#' Theory, Applications and Software*. Wiley, Chichester.
#' @seealso [confidence_band()] for one mean curve, [mean_test()] to test
#'   it against a given curve, [fanova_band()] for more than two groups.
#' @export
#' @examples
#' curves <- matrix(datasets::nottem, nrow = 12)
#' early <- curves[, 1:10]
#' late <- curves[, 11:20]
#' set.seed(1)
#' band <- difference_band(late, early, B = 200)
#' band
#' band$p_value
#' plot(band)
#'
#' # the calibrated bootstrap instead of the permutation
#' set.seed(1)
#' difference_band(late, early, B = 200, method = "bootstrap")
#'
#' # paired curves: a one-sample band for the differences
#' set.seed(1)
#' confidence_band(late - early, B = 200)
difference_band <- function(curves1, curves2, level = 0.95, B = 2000,
                            type = c("multinomial", "bayesian"),
                            weights = NULL,
                            method = c("permutation", "bootstrap"), ...) {
  default_method <- missing(method)
  type_given <- !missing(type)
  options <- options_from_dots(...)
  type <- check_choice(type, weight_types, "type")
  method <- difference_method(
    method, default_method, type_given, weights, options
  )
  if (!is.null(options$strata)) {
    abort(
      paste(
        "strata cannot be used with difference_band(): the two groups are",
        "resampled separately already."
      ),
      argument = "strata"
    )
  }
  fit <- if (method == "permutation") {
    fit_band(
      permutation_kind, list(curves1 = curves1, curves2 = curves2), level, B,
      "permutation", list(NULL, NULL), options
    )
  } else {
    fit_band(
      difference_kind, list(curves1 = curves1, curves2 = curves2), level, B,
      type, check_group_weights(weights), options
    )
  }
  band_at_level(fit, call = match.call())
}

# The method of a difference band. Left at its default, it is the
# permutation unless bootstrap settings were given (`type`, `weights`, or
# `calibrate = TRUE`): they ask for the bootstrap, which is then used.
# Asked for explicitly, the permutation with bootstrap settings is an
# error, not a silent choice of one of the two.
difference_method <- function(method, default, type_given, weights, options) {
  method <- check_choice(method, c("permutation", "bootstrap"), "method")
  settings <- c(
    type = type_given, weights = !is.null(weights),
    calibrate = isTRUE(options$calibrate)
  )
  if (default) {
    return(if (any(settings)) "bootstrap" else "permutation")
  }
  if (method == "permutation" && any(settings)) {
    argument <- names(settings)[settings][1]
    abort(
      sprintf(
        paste(
          '%s belongs to the bootstrap and cannot be used with method =',
          '"permutation", which relabels the curves instead of weighting',
          'them; use method = "bootstrap" or leave %s out.'
        ),
        argument, argument
      ),
      argument = argument
    )
  }
  method
}

# Element steps per chunk of the two-sample statistic: its matrix products
# and the R calls around them have a larger fixed cost per chunk than the
# compiled statistics, so chunks are four times as large (bench/
# bench-difference.R: band over statistic 1.8 -> 1.4 with 2 x 200 curves on
# 100 grid points).
difference_chunk_steps <- 2^22

# The band for the difference of two means: the largest studentized
# deviation of every replicate's difference of weighted means from the
# sample's; its quantile at the calibrated level is the critical value, and
# the observed statistic against the same construction gives the p-value
# of equal means.
difference_kind <- list(
  name = "difference",
  statistic = function(fit) {
    ok <- fit$ok
    difference_statistic_of(
      fit$groups[[1]]$x[ok, , drop = FALSE],
      fit$groups[[2]]$x[ok, , drop = FALSE],
      fit$ridge
    )
  },
  band = function(fit, calibration) {
    difference_fields(fit, calibration, "bootstrap")
  },
  # outer pairs of resamples measured from the sample's difference of
  # means, their inner replicates from the pair's own difference
  calibration = function(fit) {
    ok <- fit$ok
    difference_calibration_of(
      fit$groups[[1]]$x[ok, , drop = FALSE],
      fit$groups[[2]]$x[ok, , drop = FALSE], fit$ridge
    )
  }
)

# The difference band's own fields at the calibration's level, for either
# method: the critical value is the order statistic of the replicates'
# statistics (bootstrap or permutation) at the level, and the p-value of
# the observed statistic against the same statistics agrees with the band.
difference_fields <- function(fit, calibration, method) {
  first <- fit$groups[[1]]
  second <- fit$groups[[2]]
  ok <- fit$ok
  estimate <- contrast_estimate(fit$groups, difference_contrast, fit$ridge)
  center <- estimate$center
  scale <- estimate$scale
  critical <- select_order_statistic(fit$statistics, calibration$level)
  studentized <- abs(center) / scale
  observed <- max(studentized[ok])
  p_value <- band_p_value(fit$statistics, observed, calibration)
  list(
    center = center, scale = scale, critical = critical,
    method = method,
    n1 = first$n, n2 = second$n,
    group = rep(1:2, c(first$n, second$n)),
    statistic = observed,
    p_value = p_value$p_value,
    p_value_se = p_value$se,
    excludes_zero = ifelse(ok, studentized > critical, NA),
    reference = untransform(0, fit$transform)
  )
}

# The difference band's calibration statistics, in a small environment of
# their own (they travel to future workers): `x1`, `x2` hold the groups'
# curves at the grid points used.
difference_calibration_of <- function(x1, x2, ridge) {
  statistic <- difference_statistic_of(x1, x2, ridge)
  centred <- function(x) t(x - rowMeans(x))
  across1 <- centred(x1)
  across2 <- centred(x2)
  list(
    outer = function(weights) statistic(weights),
    inner = function(weights, outer, outer_weights) {
      offsets <- outer_weights[[1]] %*% across1 - outer_weights[[2]] %*% across2
      statistic(weights, offsets[outer, , drop = FALSE])
    },
    pooled = FALSE
  )
}

# NULL, or a list of two weight settings (matrices or functions): a list of
# one setting per group.
check_group_weights <- function(weights) {
  if (is.null(weights)) {
    return(list(NULL, NULL))
  }
  valid <- is.list(weights) && !is.data.frame(weights) &&
    length(weights) == 2 &&
    all(vapply(weights, function(w) is.matrix(w) || is.function(w), TRUE))
  if (!valid) {
    abort(
      paste(
        "weights must be NULL or a list of two weight matrices or functions,",
        "one for each group."
      ),
      class = "weights", argument = "weights"
    )
  }
  unname(weights)
}

# The two-sample statistic of every replicate of a chunk, from the curves of
# both groups at the grid points used (G x n_g matrices). `weights` is a
# list of the two groups' weight rows; `offset`, when given, is a matrix of
# one row per replicate: the difference of means each replicate's is
# centred at, as a deviation from the sample's (the calibration centres
# inner replicates at their outer pair's difference).
difference_statistic_of <- function(x1, x2, ridge) {
  first <- replicate_moments_of(x1)
  second <- replicate_moments_of(x2)
  force(ridge)
  function(weights, offset = NULL) {
    one <- first(weights[[1]])
    two <- second(weights[[2]])
    scale <- pmax(sqrt(one$variance + two$variance), ridge)
    deviation <- one$deviation - two$deviation
    if (!is.null(offset)) {
      deviation <- deviation - offset
    }
    largest_deviation(abs(deviation) / scale, by = "row")
  }
}

# The test of equal mean curves, as print() and summary() show it for a
# difference band (or its summary).
print_difference_test <- function(x, digits = 3) {
  excluded <- sum(x$excludes_zero, na.rm = TRUE)
  cat(sprintf(
    "  equal %smean curves: max |t| = %s, p-value = %s%s\n",
    if (identical(x$transform, "log")) "geometric " else "",
    format(x$statistic, digits = digits), format(x$p_value, digits = digits),
    monte_carlo_error(x$p_value_se, digits)
  ))
  cat(sprintf(
    "  the band excludes %s at %d of %d grid points\n",
    format(x$reference), excluded, sum(!is.na(x$excludes_zero))
  ))
  invisible(x)
}
