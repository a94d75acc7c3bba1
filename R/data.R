#' Simulated forest loss over observation intervals of varying length
#'
#' 500 units of forest sampled from the landscape [forest_landscape], each
#' observed twice, 1 to 10 years apart, with the record of whether it was
#' lost in between. Simulated by `data-raw/make-data.R` from the
#' deforestation model with the yearly loss probability
#' \deqn{\theta = invlogit(-1.5 - 0.25\,distance\_road - 0.3\,elevation -
#' 1\,protected)}
#' and the loss probability over the interval \eqn{1 - (1 - \theta)^{years}}.
#' The true coefficients are thus (Intercept) = -1.5, distance_road = -0.25,
#' elevation = -0.3 and protected = -1.
#'
#' @format A data frame with 500 rows and 7 columns:
#' \describe{
#'   \item{lost}{1 if the unit was lost between its two observations, else 0.}
#'   \item{distance_road}{Distance to the road, in km.}
#'   \item{elevation}{Elevation, in hundreds of metres.}
#'   \item{protected}{1 inside the protected area, else 0.}
#'   \item{years}{The length of the observation interval, in years.}
#'   \item{x, y}{The coordinates of the unit's cell, in km.}
#' }
#' @seealso [deforestation()]
#' @examples
#' table(forest_loss$lost, forest_loss$years)
"forest_loss"

#' A simulated forest landscape
#'
#' The covariates of the 40 x 40 cells (0.5 km wide) of the landscape from
#' which the units of [forest_loss] were sampled, as a data frame of cell
#' centres that `terra::rast(forest_landscape, type = "xyz")` turns into a
#' raster with one layer per covariate, ready for
#' [predict.sylvetra_deforestation()]. A straight road crosses the
#' landscape (`y = 5 + 0.3 x`); the protected area is the corner with
#' `x > 12` and `y > 11`.
#'
#' @format A data frame with 1600 rows and 5 columns:
#' \describe{
#'   \item{x, y}{The coordinates of the cell centre, in km.}
#'   \item{distance_road}{Distance to the road, in km.}
#'   \item{elevation}{Elevation, in hundreds of metres:
#'     \eqn{3 + 1.5 \sin(x / 4) + \cos(y / 3)}.}
#'   \item{protected}{1 inside the protected area, else 0.}
#' }
#' @seealso [forest_loss], [predict.sylvetra_deforestation()]
#' @examples
#' if (requireNamespace("terra", quietly = TRUE)) {
#'   terra::plot(terra::rast(forest_landscape, type = "xyz"))
#' }
"forest_landscape"

#' Simulated diameter growth of trees in plots
#'
#' The yearly diameter growth of 370 trees in 24 plots, simulated by
#' `data-raw/make-data.R` from the linear mixed model
#' \deqn{growth = 1 + 0.04\,dbh + 2\,light - 0.3\,[oak] + 0.5\,[pine] +
#' u_{0,plot} + u_{1,plot}\,light + \epsilon}
#' with plot effects \eqn{(u_0, u_1)} normal with mean zero, standard
#' deviations 0.5 and 0.8 and correlation -0.3, and residuals
#' \eqn{\epsilon \sim N(0, 0.6^2)}. The true values are thus (Intercept) =
#' 1, dbh = 0.04, light = 2, speciesoak = -0.3, speciespine = 0.5,
#' sd_plot__(Intercept) = 0.5, sd_plot__light = 0.8,
#' cor_plot__(Intercept)__light = -0.3 and sigma = 0.6.
#'
#' @format A data frame with 370 rows and 5 columns:
#' \describe{
#'   \item{growth}{Diameter growth, in mm per year.}
#'   \item{dbh}{Diameter at breast height, in cm.}
#'   \item{light}{Relative light, from 0 (deep shade) to 1 (open sky).}
#'   \item{species}{A factor with levels `beech`, `oak` and `pine`.}
#'   \item{plot}{The plot, a factor with levels `P01` to `P24`.}
#' }
#' @seealso [demography()]
#' @examples
#' aggregate(growth ~ species, data = tree_growth, FUN = mean)
"tree_growth"
