// Arithmetic floor of a map cell: the work that the posterior mean and the
// equal-tailed 95% interval of the chance of loss over T years cannot
// avoid, as plain loops with no allocation inside them. Per cell and draw:
// p multiply-adds for the linear predictor, one exp and one division for
// the inverse logit, one pow for 1 - (1 - theta)^T and one addition for the
// mean; per cell, two selections (nth_element) over the draws for the
// interval bounds, each followed by the minimum of the part above it.
//
// Usage: raster_floor CELLS DRAWS
// Prints "ns_per_cell_draw X" (one core) and a checksum.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

int main(int argc, char **argv) {
  const long cells = argc > 1 ? std::atol(argv[1]) : 20000;
  const int draws = argc > 2 ? std::atoi(argv[2]) : 4000;
  const int p = 4;
  std::mt19937 generator(1);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> beta(static_cast<size_t>(draws) * p);
  for (double &b : beta) b = 0.3 * normal(generator);
  std::vector<double> x(static_cast<size_t>(cells) * p);
  for (long i = 0; i < cells; ++i) {
    x[i * p] = 1.0;
    for (int k = 1; k < p; ++k) x[i * p + k] = normal(generator);
  }
  const double years = 10.0;
  const double tail = 0.025;
  const double lo_index = tail * (draws - 1);
  const double hi_index = (1 - tail) * (draws - 1);
  std::vector<double> loss(draws);
  double checksum = 0.0;
  auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < cells; ++i) {
    const double *xi = &x[i * p];
    double sum = 0.0;
    for (int s = 0; s < draws; ++s) {
      const double *bs = &beta[static_cast<size_t>(s) * p];
      double eta = 0.0;
      for (int k = 0; k < p; ++k) eta += xi[k] * bs[k];
      const double theta = 1.0 / (std::exp(-eta) + 1.0);
      loss[s] = 1.0 - std::pow(1.0 - theta, years);
      sum += loss[s];
    }
    double bounds[2];
    const double indices[2] = {lo_index, hi_index};
    for (int b = 0; b < 2; ++b) {
      const long lo = static_cast<long>(std::floor(indices[b]));
      std::nth_element(loss.begin(), loss.begin() + lo, loss.end());
      const double below = loss[lo];
      const double above = lo + 1 < draws ?
        *std::min_element(loss.begin() + lo + 1, loss.end()) : below;
      const double h = indices[b] - lo;
      bounds[b] = (1 - h) * below + h * above;
    }
    checksum += sum / draws + bounds[0] + bounds[1];
  }
  const double seconds = std::chrono::duration<double>(
    std::chrono::steady_clock::now() - start).count();
  std::printf("ns_per_cell_draw %.4f\nchecksum %.6f\n",
    1e9 * seconds / (static_cast<double>(cells) * draws), checksum);
  return 0;
}
