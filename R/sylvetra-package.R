#' sylvetra: Bayesian models of forest loss and tree demography
#'
#' Fits, by Markov chain Monte Carlo with a compiled core, the chance that a
#' unit of forest is lost over an observation interval of varying length
#' ([deforestation()]) and normal linear models of tree demography, with or
#' without correlated group effects ([demography()]). Chains are
#' reproducible from their seed and run in parallel through the future
#' framework; the fits work with the posterior, coda, loo and terra
#' packages.
#'
#' @section Memory: Fitted values, log-likelihoods, `loo()`, `waic()`,
#'   summarised predictions and raster maps are computed in blocks of units
#'   (or cells) whose draws x units matrices hold about
#'   `getOption("sylvetra.chunk_size", 2^22)` numbers (32 MB), so that their
#'   memory does not grow with the data. A smaller value lowers the peak
#'   memory; a larger one changes nothing but the memory.
#'
#' @keywords internal
#' @useDynLib sylvetra, .registration = TRUE, .fixes = "C_"
#' @importFrom stats coef fitted formula nobs predict residuals sigma update
#'   vcov
#' @importFrom graphics plot
"_PACKAGE"
