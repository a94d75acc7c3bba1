// Arithmetic floor of the three samplers: the work one iteration cannot
// avoid, written as plain loops over the benchmark data with no library
// and no allocation inside the loop. The sampler's time per iteration
// divided by this program's is the overhead the sampler adds.
//
// Per iteration, every model does its small p x p (and q x q) algebra,
// its normal and uniform or gamma draws, and:
// - deforestation: one log-likelihood evaluation (the proposal's; the
//   current state's value is carried over): n*p multiply-adds and, per
//   unit, one exp, one pow and one log call (the outcomes are 0 or 1, so
//   the other logarithm of the formula is multiplied by zero).
// - fixed: one residual pass (n*p multiply-adds, the linear predictor kept
//   for the retained-draw pass); X'X and X'y are formed once. At a retained
//   draw, one more pass: the deviance's exp and log per observation and
//   the fitted-mean update.
// - mixed: the passes over the group blocks that depend on the state:
//   W_g' (1/s2) W_g for the fixed-effect step, the residual y_g - X_g b
//   with W_g' r_g for the random-effect step, the residual sum of squares
//   for the variance step; the cached products and W_g'W_g are formed once.
//   Per group, the q x q inverses and p x q products of both steps, q
//   normal draws, and the Wishart sum of G + nu outer products. At a
//   retained draw, the deviance pass and the fitted-mean update.
//
// Usage: floor FILE [SECONDS [REPEATS]]
// FILE is written by make_data.R. Each repeat runs burn-in iterations, then
// retained-draw iterations, each for at least SECONDS (default 0.5) of
// wall time. Prints the medians over repeats, in milliseconds per
// iteration, as "burn_in_ms X" and "retained_ms X", and the posterior mean
// of the coefficients over the retained iterations as a sanity check.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using Vector = std::vector<double>;

constexpr double kInvSqrtTwoPi = 0.3989422804014327;

class Reader {
 public:
  explicit Reader(const std::string& path) : in_(path, std::ios::binary) {
    if (!in_) throw std::runtime_error("cannot open " + path);
  }
  std::vector<int32_t> ints(size_t count) {
    std::vector<int32_t> out(count);
    read(out.data(), count * sizeof(int32_t));
    return out;
  }
  Vector doubles(size_t count) {
    Vector out(count);
    read(out.data(), count * sizeof(double));
    return out;
  }
  double scalar() { return doubles(1)[0]; }

 private:
  void read(void* target, size_t bytes) {
    in_.read(static_cast<char*>(target), static_cast<std::streamsize>(bytes));
    if (!in_) throw std::runtime_error("input file is too short");
  }
  std::ifstream in_;
};

// Mersenne twister with the open-interval uniform and the polar normal
// pairs that the samplers' generator uses.
class Generator {
 public:
  explicit Generator(uint32_t seed) : engine_(seed) {}

  double uniform() { return (static_cast<double>(engine_()) + 0.5) / 4294967296.0; }

  double normal() {
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    double u, v, r2;
    do {
      u = -1 + 2 * uniform();
      v = -1 + 2 * uniform();
      r2 = u * u + v * v;
    } while (r2 >= 1 || r2 == 0.0);
    const double factor = std::sqrt(-2 * std::log(r2) / r2);
    spare_ = v * factor;
    has_spare_ = true;
    return u * factor;
  }

  void normals(double* out, int count) {
    for (int i = 0; i < count; ++i) out[i] = normal();
  }

  // Marsaglia and Tsang's method for shape >= 1, divided by the rate.
  double gamma(double shape, double rate) {
    const double d = shape - 1.0 / 3.0;
    const double c = 1.0 / std::sqrt(9.0 * d);
    for (;;) {
      double x, v;
      do {
        x = normal();
        v = 1.0 + c * x;
      } while (v <= 0);
      v = v * v * v;
      const double u = uniform();
      if (std::log(u) < 0.5 * x * x + d - d * v + d * std::log(v)) {
        return d * v / rate;
      }
    }
  }

 private:
  std::mt19937 engine_;
  bool has_spare_ = false;
  double spare_ = 0.0;
};

// Small dense algebra on k x k column-major matrices.

// Lower Cholesky factor of a (only its lower triangle is read).
void cholesky(const double* a, int k, double* l) {
  for (int j = 0; j < k; ++j) {
    for (int i = 0; i < k; ++i) l[i + j * k] = 0.0;
    double diagonal = a[j + j * k];
    for (int m = 0; m < j; ++m) diagonal -= l[j + m * k] * l[j + m * k];
    const double root = std::sqrt(diagonal);
    l[j + j * k] = root;
    for (int i = j + 1; i < k; ++i) {
      double sum = a[i + j * k];
      for (int m = 0; m < j; ++m) sum -= l[i + m * k] * l[j + m * k];
      l[i + j * k] = sum / root;
    }
  }
}

// Inverse of L L' from its lower factor l; work holds k*k doubles.
void inverse_from_factor(const double* l, int k, double* inverse,
                         double* work) {
  // work = L^-1, lower triangular, by forward substitution.
  for (int j = 0; j < k; ++j) {
    for (int i = 0; i < k; ++i) {
      if (i < j) {
        work[i + j * k] = 0.0;
        continue;
      }
      double sum = (i == j) ? 1.0 : 0.0;
      for (int m = j; m < i; ++m) sum -= l[i + m * k] * work[m + j * k];
      work[i + j * k] = sum / l[i + i * k];
    }
  }
  // inverse = L^-T L^-1.
  for (int j = 0; j < k; ++j) {
    for (int i = 0; i < k; ++i) {
      double sum = 0.0;
      for (int m = std::max(i, j); m < k; ++m) {
        sum += work[m + i * k] * work[m + j * k];
      }
      inverse[i + j * k] = sum;
    }
  }
}

struct Workspace {
  explicit Workspace(int k) : factor(k * k), scratch(k * k) {}
  Vector factor;
  Vector scratch;
};

void invert_pd(const double* a, int k, double* inverse, Workspace& w) {
  cholesky(a, k, w.factor.data());
  inverse_from_factor(w.factor.data(), k, inverse, w.scratch.data());
}

// out (rows x 1) = a (rows x cols) * x (cols x 1).
void multiply(const double* a, const double* x, int rows, int cols,
              double* out) {
  for (int i = 0; i < rows; ++i) {
    double sum = 0.0;
    for (int j = 0; j < cols; ++j) sum += a[i + j * rows] * x[j];
    out[i] = sum;
  }
}

// out (rows x cols) = a (rows x inner) * b (inner x cols).
void multiply(const double* a, const double* b, int rows, int inner, int cols,
              double* out) {
  for (int j = 0; j < cols; ++j) {
    for (int i = 0; i < rows; ++i) {
      double sum = 0.0;
      for (int m = 0; m < inner; ++m) sum += a[i + m * rows] * b[m + j * inner];
      out[i + j * rows] = sum;
    }
  }
}

// x = mean + L z with L the lower factor of covariance.
void draw_normal(Generator& gen, const double* mean, const double* covariance,
                 int k, double* x, Vector& z, Workspace& w) {
  cholesky(covariance, k, w.factor.data());
  gen.normals(z.data(), k);
  for (int i = 0; i < k; ++i) {
    double sum = mean[i];
    for (int m = 0; m <= i; ++m) sum += w.factor[i + m * k] * z[m];
    x[i] = sum;
  }
}

// A sampler reduced to its unavoidable arithmetic.
class FloorModel {
 public:
  virtual ~FloorModel() = default;
  virtual void iterate(bool retained) = 0;
  virtual const Vector& coefficients() const = 0;
};

class DeforestationFloor : public FloorModel {
 public:
  DeforestationFloor(Reader& in, int n, int p)
      : n_(n), p_(p), gen_(1) {
    const std::vector<int32_t> outcome = in.ints(n);
    outcome_.assign(outcome.begin(), outcome.end());
    design_ = in.doubles(static_cast<size_t>(n) * p);
    interval_ = in.doubles(n);
    prior_mean_ = in.doubles(p);
    const Vector prior_covariance = in.doubles(p * p);
    const Vector base_variance = in.doubles(p * p);
    const double scale = in.scalar();
    beta_ = in.doubles(p);

    Workspace w(p);
    prior_precision_.resize(p * p);
    invert_pd(prior_covariance.data(), p, prior_precision_.data(), w);
    Vector base_precision(p * p), sum(p * p), shape(p * p);
    invert_pd(base_variance.data(), p, base_precision.data(), w);
    for (int i = 0; i < p * p; ++i) sum[i] = prior_precision_[i] + base_precision[i];
    invert_pd(sum.data(), p, shape.data(), w);
    for (double& v : shape) v *= scale * scale;
    proposal_factor_.resize(p * p);
    cholesky(shape.data(), p, proposal_factor_.data());

    proposal_.resize(p);
    z_.resize(p);
    difference_.resize(p);
    log_posterior_ = log_likelihood(beta_) + log_prior(beta_);
  }

  void iterate(bool retained) override {
    gen_.normals(z_.data(), p_);
    for (int i = 0; i < p_; ++i) {
      double sum = beta_[i];
      for (int m = 0; m <= i; ++m) sum += proposal_factor_[i + m * p_] * z_[m];
      proposal_[i] = sum;
    }
    const double proposal_log_likelihood = log_likelihood(proposal_);
    const double proposal_log_posterior = proposal_log_likelihood + log_prior(proposal_);
    const double ratio = std::exp(proposal_log_posterior - log_posterior_);
    deviance_ = -2 * log_likelihood_;
    if (ratio > gen_.uniform()) {
      beta_.swap(proposal_);
      log_posterior_ = proposal_log_posterior;
      log_likelihood_ = proposal_log_likelihood;
    }
    if (retained) sink_ += deviance_;
  }

  const Vector& coefficients() const override { return beta_; }

 private:
  double log_likelihood(const Vector& beta) {
    const double* x = design_.data();
    double sum = 0.0;
    for (int i = 0; i < n_; ++i) {
      double eta = 0.0;
      for (int k = 0; k < p_; ++k) eta += x[i + static_cast<size_t>(k) * n_] * beta[k];
      const double theta = 1.0 / (1.0 + std::exp(-eta));
      const double loss = 1.0 - std::pow(1.0 - theta, interval_[i]);
      // The logarithm that a zero outcome factor cancels is not taken.
      sum += outcome_[i] == 1.0 ? std::log(loss) : std::log(1.0 - loss);
    }
    log_likelihood_ = sum;
    return sum;
  }

  double log_prior(const Vector& beta) {
    for (int i = 0; i < p_; ++i) difference_[i] = beta[i] - prior_mean_[i];
    double quadratic = 0.0;
    for (int j = 0; j < p_; ++j) {
      double column = 0.0;
      for (int i = 0; i < p_; ++i) column += difference_[i] * prior_precision_[i + j * p_];
      quadratic += column * difference_[j];
    }
    return -0.5 * quadratic;
  }

  int n_, p_;
  Generator gen_;
  Vector outcome_, design_, interval_, prior_mean_, prior_precision_;
  Vector proposal_factor_, beta_, proposal_, z_, difference_;
  double log_posterior_ = 0.0, log_likelihood_ = 0.0, deviance_ = 0.0;
  double sink_ = 0.0;
};

class FixedFloor : public FloorModel {
 public:
  FixedFloor(Reader& in, int n, int p) : n_(n), p_(p), gen_(1), work_(p) {
    response_ = in.doubles(n);
    design_ = in.doubles(static_cast<size_t>(n) * p);
    const Vector prior_mean = in.doubles(p);
    const Vector prior_covariance = in.doubles(p * p);
    shape_ = static_cast<double>(n / 2) + in.scalar();
    rate_ = in.scalar();
    beta_ = in.doubles(p);
    variance_ = in.scalar();

    prior_precision_.resize(p * p);
    invert_pd(prior_covariance.data(), p, prior_precision_.data(), work_);
    prior_term_.resize(p);
    multiply(prior_precision_.data(), prior_mean.data(), p, p, prior_term_.data());
    cross_.assign(p * p, 0.0);
    cross_response_.assign(p, 0.0);
    for (int i = 0; i < n; ++i) {
      for (int j = 0; j < p; ++j) {
        const double xj = design_[i + static_cast<size_t>(j) * n];
        cross_response_[j] += xj * response_[i];
        for (int k = 0; k < p; ++k) {
          cross_[k + j * p] += design_[i + static_cast<size_t>(k) * n] * xj;
        }
      }
    }
    precision_.resize(p * p);
    covariance_.resize(p * p);
    mean_.resize(p);
    rhs_.resize(p);
    z_.resize(p);
    linear_predictor_.resize(n);
    fitted_.assign(n, 0.0);
  }

  void iterate(bool retained) override {
    for (int i = 0; i < p_ * p_; ++i) precision_[i] = prior_precision_[i] + cross_[i] / variance_;
    invert_pd(precision_.data(), p_, covariance_.data(), work_);
    for (int i = 0; i < p_; ++i) rhs_[i] = prior_term_[i] + cross_response_[i] / variance_;
    multiply(covariance_.data(), rhs_.data(), p_, p_, mean_.data());
    draw_normal(gen_, mean_.data(), covariance_.data(), p_, beta_.data(), z_, work_);

    const double* x = design_.data();
    double ssr = 0.0;
    for (int i = 0; i < n_; ++i) {
      double eta = 0.0;
      for (int k = 0; k < p_; ++k) eta += x[i + static_cast<size_t>(k) * n_] * beta_[k];
      linear_predictor_[i] = eta;
      const double r = response_[i] - eta;
      ssr += r * r;
    }
    variance_ = 1.0 / gen_.gamma(shape_, 0.5 * ssr + rate_);

    if (!retained) return;
    const double sigma = std::sqrt(variance_);
    double log_likelihood = 0.0;
    for (int i = 0; i < n_; ++i) {
      const double u = (response_[i] - linear_predictor_[i]) / sigma;
      log_likelihood += std::log((kInvSqrtTwoPi * std::exp((-0.5 * u) * u)) / sigma);
      fitted_[i] += linear_predictor_[i] / kRetainedDraws;
    }
    sink_ += -2 * log_likelihood;
  }

  const Vector& coefficients() const override { return beta_; }

 private:
  static constexpr double kRetainedDraws = 1000.0;
  int n_, p_;
  Generator gen_;
  Workspace work_;
  Vector response_, design_, prior_precision_, prior_term_;
  Vector cross_, cross_response_, precision_, covariance_, mean_, rhs_, z_;
  Vector beta_, linear_predictor_, fitted_;
  double shape_ = 0.0, rate_ = 0.0, variance_ = 1.0, sink_ = 0.0;
};

class MixedFloor : public FloorModel {
 public:
  MixedFloor(Reader& in, int n, int p, int q, int groups)
      : n_(n), p_(p), q_(q), groups_(groups), gen_(1), work_p_(p), work_q_(q) {
    const std::vector<int32_t> group_index = in.ints(n);
    const Vector response = in.doubles(n);
    const Vector design = in.doubles(static_cast<size_t>(n) * p);
    const Vector random_design = in.doubles(static_cast<size_t>(n) * q);
    const Vector prior_mean = in.doubles(p);
    const Vector prior_covariance = in.doubles(p * p);
    df_ = in.scalar();
    const Vector prior_scale = in.doubles(q * q);
    shape_ = static_cast<double>(n / 2) + in.scalar();
    rate_ = in.scalar();
    beta_ = in.doubles(p);
    const Vector start_effects = in.doubles(static_cast<size_t>(groups) * q);
    omega_ = in.doubles(q * q);
    variance_ = in.scalar();

    // Group blocks: the rows of each group stored contiguously, row-major.
    offsets_.assign(groups + 1, 0);
    for (int j = 0; j < n; ++j) {
      if (group_index[j] >= 0 && group_index[j] < groups) ++offsets_[group_index[j] + 1];
    }
    for (int g = 0; g < groups; ++g) offsets_[g + 1] += offsets_[g];
    const int grouped = offsets_[groups];
    std::vector<int> next(offsets_.begin(), offsets_.end() - 1);
    rows_.resize(grouped);
    y_.resize(grouped);
    x_.resize(static_cast<size_t>(grouped) * p);
    w_.resize(static_cast<size_t>(grouped) * q);
    for (int j = 0; j < n; ++j) {
      const int g = group_index[j];
      if (g < 0 || g >= groups) continue;
      const int r = next[g]++;
      rows_[r] = j;
      y_[r] = response[j];
      for (int k = 0; k < p; ++k) x_[static_cast<size_t>(r) * p + k] = design[j + static_cast<size_t>(k) * n];
      for (int e = 0; e < q; ++e) w_[static_cast<size_t>(r) * q + e] = random_design[j + static_cast<size_t>(e) * n];
    }

    // Products that do not depend on the state.
    xtx_.assign(static_cast<size_t>(groups) * p * p, 0.0);
    xtw_.assign(static_cast<size_t>(groups) * p * q, 0.0);
    wtw_.assign(static_cast<size_t>(groups) * q * q, 0.0);
    xty_.assign(static_cast<size_t>(groups) * p, 0.0);
    wty_.assign(static_cast<size_t>(groups) * q, 0.0);
    for (int g = 0; g < groups; ++g) {
      for (int r = offsets_[g]; r < offsets_[g + 1]; ++r) {
        const double* xr = &x_[static_cast<size_t>(r) * p];
        const double* wr = &w_[static_cast<size_t>(r) * q];
        for (int a = 0; a < p; ++a) {
          xty_[g * p + a] += xr[a] * y_[r];
          for (int b = 0; b < p; ++b) xtx_[g * p * p + a + b * p] += xr[a] * xr[b];
          for (int e = 0; e < q; ++e) xtw_[g * p * q + a + e * p] += xr[a] * wr[e];
        }
        for (int e = 0; e < q; ++e) {
          wty_[g * q + e] += wr[e] * y_[r];
          for (int f = 0; f < q; ++f) wtw_[g * q * q + e + f * q] += wr[e] * wr[f];
        }
      }
    }

    prior_precision_.resize(p * p);
    invert_pd(prior_covariance.data(), p, prior_precision_.data(), work_p_);
    prior_term_.resize(p);
    multiply(prior_precision_.data(), prior_mean.data(), p, p, prior_term_.data());
    prior_scale_.resize(q * q);
    for (int i = 0; i < q * q; ++i) prior_scale_[i] = prior_scale[i] * df_;
    wishart_draws_ = static_cast<int>(static_cast<double>(groups) + df_);

    effects_.resize(static_cast<size_t>(groups) * q);
    for (int g = 0; g < groups; ++g) {
      for (int e = 0; e < q; ++e) effects_[g * q + e] = start_effects[g + static_cast<size_t>(e) * groups];
    }
    omega_inverse_.resize(q * q);
    sum_q_.resize(q * q);
    star_.resize(q * q);
    factor_q_.resize(q * q);
    pq_.resize(p * q);
    sum_a_.resize(p * p);
    sum_b_.resize(p);
    precision_.resize(p * p);
    covariance_.resize(p * p);
    mean_.resize(p);
    rhs_.resize(p);
    z_.resize(std::max(p, q));
    vq_.resize(q);
    wtr_.resize(q);
    linear_predictor_.resize(grouped);
    fitted_.assign(n, 0.0);
    effect_draws_.resize(static_cast<size_t>(groups) * q);
  }

  void iterate(bool retained) override {
    const int p = p_, q = q_;
    const double inverse_variance = 1.0 / variance_;
    const double inverse_variance_squared = inverse_variance * inverse_variance;
    invert_pd(omega_.data(), q, omega_inverse_.data(), work_q_);

    // Fixed effects, with the random effects integrated out.
    std::fill(sum_a_.begin(), sum_a_.end(), 0.0);
    std::fill(sum_b_.begin(), sum_b_.end(), 0.0);
    for (int g = 0; g < groups_; ++g) {
      std::copy(omega_inverse_.begin(), omega_inverse_.end(), sum_q_.begin());
      for (int r = offsets_[g]; r < offsets_[g + 1]; ++r) {
        const double* wr = &w_[static_cast<size_t>(r) * q];
        for (int e = 0; e < q; ++e) {
          const double scaled = wr[e] * inverse_variance;
          for (int f = 0; f < q; ++f) sum_q_[e + f * q] += scaled * wr[f];
        }
      }
      invert_pd(sum_q_.data(), q, star_.data(), work_q_);
      const double* xtw = &xtw_[static_cast<size_t>(g) * p * q];
      // pq = (X'W / s2^2) Omega*
      for (int f = 0; f < q; ++f) {
        for (int a = 0; a < p; ++a) {
          double sum = 0.0;
          for (int e = 0; e < q; ++e) sum += xtw[a + e * p] * inverse_variance_squared * star_[e + f * q];
          pq_[a + f * p] = sum;
        }
      }
      const double* xtx = &xtx_[static_cast<size_t>(g) * p * p];
      for (int b = 0; b < p; ++b) {
        for (int a = 0; a < p; ++a) {
          double correction = 0.0;
          for (int f = 0; f < q; ++f) correction += pq_[a + f * p] * xtw[b + f * p];
          sum_a_[a + b * p] += xtx[a + b * p] * inverse_variance - correction;
        }
      }
      const double* wty = &wty_[static_cast<size_t>(g) * q];
      for (int a = 0; a < p; ++a) {
        double correction = 0.0;
        for (int f = 0; f < q; ++f) correction += pq_[a + f * p] * wty[f];
        sum_b_[a] += xty_[g * p + a] * inverse_variance - correction;
      }
    }
    for (int i = 0; i < p * p; ++i) precision_[i] = prior_precision_[i] + sum_a_[i] / variance_;
    invert_pd(precision_.data(), p, covariance_.data(), work_p_);
    for (int i = 0; i < p; ++i) rhs_[i] = prior_term_[i] + sum_b_[i] / variance_;
    multiply(covariance_.data(), rhs_.data(), p, p, mean_.data());
    draw_normal(gen_, mean_.data(), covariance_.data(), p, beta_.data(), z_, work_p_);

    // Random effects, group by group.
    for (int g = 0; g < groups_; ++g) {
      const double* wtw = &wtw_[static_cast<size_t>(g) * q * q];
      for (int i = 0; i < q * q; ++i) sum_q_[i] = omega_inverse_[i] + wtw[i] / variance_;
      invert_pd(sum_q_.data(), q, star_.data(), work_q_);
      std::fill(wtr_.begin(), wtr_.end(), 0.0);
      for (int r = offsets_[g]; r < offsets_[g + 1]; ++r) {
        const double* xr = &x_[static_cast<size_t>(r) * p];
        const double* wr = &w_[static_cast<size_t>(r) * q];
        double eta = 0.0;
        for (int a = 0; a < p; ++a) eta += xr[a] * beta_[a];
        linear_predictor_[r] = eta;
        const double residual = y_[r] - eta;
        for (int e = 0; e < q; ++e) wtr_[e] += wr[e] * residual;
      }
      for (int e = 0; e < q; ++e) wtr_[e] /= variance_;
      multiply(star_.data(), wtr_.data(), q, q, vq_.data());
      draw_normal(gen_, vq_.data(), star_.data(), q, &effects_[static_cast<size_t>(g) * q], z_, work_q_);
    }

    // Covariance of the random effects: inverse-Wishart through G + nu
    // outer products of normal vectors.
    std::copy(prior_scale_.begin(), prior_scale_.end(), sum_q_.begin());
    for (int g = 0; g < groups_; ++g) {
      const double* b = &effects_[static_cast<size_t>(g) * q];
      for (int f = 0; f < q; ++f) {
        for (int e = 0; e < q; ++e) sum_q_[e + f * q] += b[e] * b[f];
      }
    }
    invert_pd(sum_q_.data(), q, star_.data(), work_q_);
    cholesky(star_.data(), q, factor_q_.data());
    std::fill(sum_q_.begin(), sum_q_.end(), 0.0);
    for (int d = 0; d < wishart_draws_; ++d) {
      gen_.normals(z_.data(), q);
      for (int e = 0; e < q; ++e) {
        double sum = 0.0;
        for (int m = 0; m <= e; ++m) sum += factor_q_[e + m * q] * z_[m];
        vq_[e] = sum;
      }
      for (int f = 0; f < q; ++f) {
        for (int e = 0; e < q; ++e) sum_q_[e + f * q] += vq_[e] * vq_[f];
      }
    }
    invert_pd(sum_q_.data(), q, omega_.data(), work_q_);

    // Residual variance.
    double ssr = 0.0;
    for (int g = 0; g < groups_; ++g) {
      const double* b = &effects_[static_cast<size_t>(g) * q];
      for (int r = offsets_[g]; r < offsets_[g + 1]; ++r) {
        const double* wr = &w_[static_cast<size_t>(r) * q];
        double random_part = 0.0;
        for (int e = 0; e < q; ++e) random_part += wr[e] * b[e];
        const double residual = (y_[r] - linear_predictor_[r]) - random_part;
        ssr += residual * residual;
      }
    }
    variance_ = 1.0 / gen_.gamma(shape_, 0.5 * ssr + rate_);

    if (!retained) return;
    const double sigma = std::sqrt(variance_);
    double log_likelihood = 0.0;
    for (int g = 0; g < groups_; ++g) {
      const double* b = &effects_[static_cast<size_t>(g) * q];
      for (int r = offsets_[g]; r < offsets_[g + 1]; ++r) {
        const double* wr = &w_[static_cast<size_t>(r) * q];
        double mu = linear_predictor_[r];
        for (int e = 0; e < q; ++e) mu += wr[e] * b[e];
        const double u = (y_[r] - mu) / sigma;
        log_likelihood += std::log((kInvSqrtTwoPi * std::exp((-0.5 * u) * u)) / sigma);
        fitted_[rows_[r]] += mu / kRetainedDraws;
      }
    }
    std::copy(effects_.begin(), effects_.end(), effect_draws_.begin());
    sink_ += -2 * log_likelihood;
  }

  const Vector& coefficients() const override { return beta_; }

 private:
  static constexpr double kRetainedDraws = 1000.0;
  int n_, p_, q_, groups_;
  Generator gen_;
  Workspace work_p_, work_q_;
  std::vector<int> offsets_, rows_;
  Vector y_, x_, w_, xtx_, xtw_, wtw_, xty_, wty_;
  Vector prior_precision_, prior_term_, prior_scale_;
  double df_ = 0.0, shape_ = 0.0, rate_ = 0.0, variance_ = 1.0, sink_ = 0.0;
  int wishart_draws_ = 0;
  Vector beta_, effects_, omega_, omega_inverse_, sum_q_, star_, factor_q_;
  Vector pq_, sum_a_, sum_b_, precision_, covariance_, mean_, rhs_, z_, vq_, wtr_;
  Vector linear_predictor_, fitted_, effect_draws_;
};

using Clock = std::chrono::steady_clock;

// Runs iterations for at least `seconds` and returns ms per iteration.
double time_iterations(FloorModel& model, bool retained, double seconds,
                       Vector* coefficient_sum, long* draws) {
  const Clock::time_point start = Clock::now();
  long count = 0;
  double elapsed = 0.0;
  do {
    model.iterate(retained);
    ++count;
    if (coefficient_sum != nullptr) {
      const Vector& beta = model.coefficients();
      for (size_t k = 0; k < beta.size(); ++k) (*coefficient_sum)[k] += beta[k];
      ++*draws;
    }
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  } while (elapsed < seconds || count < 5);
  return 1000.0 * elapsed / count;
}

double median(Vector values) {
  std::sort(values.begin(), values.end());
  const size_t m = values.size() / 2;
  return values.size() % 2 ? values[m] : 0.5 * (values[m - 1] + values[m]);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: floor FILE [SECONDS [REPEATS]]\n");
    return 2;
  }
  const double seconds = argc > 2 ? std::atof(argv[2]) : 0.5;
  const int repeats = argc > 3 ? std::atoi(argv[3]) : 3;
  try {
    Reader in(argv[1]);
    const std::vector<int32_t> header = in.ints(5);
    const int model_code = header[0], n = header[1], p = header[2];
    const int q = header[3], groups = header[4];
    std::unique_ptr<FloorModel> model;
    switch (model_code) {
      case 1: model.reset(new DeforestationFloor(in, n, p)); break;
      case 2: model.reset(new FixedFloor(in, n, p)); break;
      case 3: model.reset(new MixedFloor(in, n, p, q, groups)); break;
      default: throw std::runtime_error("unknown model code in input file");
    }
    // Warm-up: move the chain from its starting values into the posterior.
    time_iterations(*model, true, seconds / 4, nullptr, nullptr);
    Vector burn_in_ms, retained_ms;
    Vector coefficient_sum(p, 0.0);
    long draws = 0;
    for (int r = 0; r < repeats; ++r) {
      burn_in_ms.push_back(time_iterations(*model, false, seconds, nullptr, nullptr));
      retained_ms.push_back(time_iterations(*model, true, seconds, &coefficient_sum, &draws));
    }
    std::printf("burn_in_ms %.6g\nretained_ms %.6g\ncoefficient_means", median(burn_in_ms),
                median(retained_ms));
    for (int k = 0; k < p; ++k) std::printf(" %.6g", coefficient_sum[k] / draws);
    std::printf("\n");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "floor: %s\n", e.what());
    return 1;
  }
  return 0;
}
