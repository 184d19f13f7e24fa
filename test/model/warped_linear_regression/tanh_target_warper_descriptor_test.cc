/*
 * Checks a descriptor that warps normalized targets u to latent values z = u + Σ_k
 * a_k²(tanh(b_k²(u + c_k)) − mean_k), with three parameters (a, b, c) per step, and returns L =
 * Σ_i log f′(u_i) with first and second derivatives in θ. A two-step fixture checks the value
 * against that closed form, the gradient against central differences of the value, and the Hessian
 * against central differences of the gradient. Other tests check the outputs bit for bit against a
 * plain column-by-column reimplementation, check that ∇²L adds up over targets, and check that the
 * one-pass and kept-value entry points equal the separate calls. The kept-value path needs
 * compute_warp_keeping to run first, because compute_warp_gradient_and_hessian_from reads the
 * values it keeps. Parameter vectors of the wrong length and outputs of the wrong shape must be
 * refused.
 */
#include "model/warped_linear_regression/tanh_target_warper_descriptor.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/blas.h"
#include "common/neumaier_sum.h"

namespace norla::model {
namespace {

using tanh_warper_detail::tanh_target_warper_descriptor;

// Everything the three compute operations produce at one θ.
struct warp_outputs {
  // One latent value per target; every operation writes it.
  std::vector<double> z;
  // Set only by compute_warp; the gradient and Hessian helpers leave it at 0.
  double log_derivative_sum = 0.0;
  // Entry (i, j) sits at i + j·n, the indexing every test below uses.
  std::vector<double> z_gradient;  // n x P, column-major
  // ∇L, one entry per parameter; filled only by the gradient helper.
  std::vector<double> log_gradient;
  // Six within-step columns per step (2·P = 6K); z has no stored cross-step second derivatives,
  // and the Hessian test expects those differences to be 0.
  std::vector<double> z_hessian;  // n x 6K
  std::vector<double> log_hessian;  // P x P, lower triangle
};

// Each helper allocates fresh outputs, so results from separate calls never share buffers and can
// be compared exactly.
class TanhWarpDerivatives : public ::testing::Test {
 protected:
  // Two steps, one with a negative amplitude and slope, and targets on both
  // sides of both steps.
  std::vector<double> theta_ = {0.9, 1.7, -0.1, -0.6, -0.8, 0.7};
  // Step 0 (c = −0.1) is centred at u = 0.1 and step 1 (c = 0.7) at u = −0.7, and these targets
  // fall on both sides of each.
  std::vector<double> targets_ = {-1.3, -0.4, 0.05, 0.2, 0.9, 1.6, -2.1, 0.45};
  // Two steps, so θ must hold exactly 6 values.
  tanh_target_warper_descriptor descriptor_{2};

  index_t n() const { return static_cast<index_t>(targets_.size()); }
  index_t p() const { return static_cast<index_t>(theta_.size()); }

  // Wraps the vector's storage without copying, so the vector must outlive the view.
  n_array_view<const double, 1> view(const std::vector<double>& v) const {
    return {v.data(), static_cast<index_t>(v.size())};
  }

  // Fills only z and the log-derivative sum.
  warp_outputs value(const std::vector<double>& theta) const {
    warp_outputs out;
    out.z.assign(targets_.size(), 0.0);
    descriptor_.compute_warp(view(theta), view(targets_), out.log_derivative_sum,
                             {out.z.data(), n()});
    return out;
  }

  // Sizes outputs from the fixture's n and P, so theta must keep the length of theta_.
  warp_outputs gradient(const std::vector<double>& theta) const {
    warp_outputs out;
    out.z.assign(targets_.size(), 0.0);
    out.z_gradient.assign(static_cast<std::size_t>(n() * p()), 0.0);
    out.log_gradient.assign(theta.size(), 0.0);
    descriptor_.compute_warp_gradient(view(theta), view(targets_), {out.z.data(), n()},
                                      {out.z_gradient.data(), n(), p()},
                                      {out.log_gradient.data(), p()});
    return out;
  }

  warp_outputs hessian(const std::vector<double>& theta) const {
    warp_outputs out;
    out.z.assign(targets_.size(), 0.0);
    out.z_gradient.assign(static_cast<std::size_t>(n() * p()), 0.0);
    // n × 2P equals n × 6K, the six within-step columns per step.
    out.z_hessian.assign(static_cast<std::size_t>(n() * 2 * p()), 0.0);
    // Upper triangle poisoned: it must be neither read nor needed.
    out.log_hessian.assign(static_cast<std::size_t>(p() * p()), std::nan(""));
    descriptor_.compute_warp_hessian(view(theta), view(targets_), {out.z.data(), n()},
                                     {out.z_gradient.data(), n(), p()},
                                     {out.z_hessian.data(), n(), 2 * p()},
                                     {out.log_hessian.data(), p(), p()});
    return out;
  }

  // Copies theta_ and moves one entry by h, the building block of every central difference below.
  std::vector<double> shifted(index_t j, double h) const {
    std::vector<double> theta = theta_;
    theta[static_cast<std::size_t>(j)] += h;
    return theta;
  }
};

// Truncation error of a central difference grows like h² and its rounding error like machine
// epsilon over h; at 1e-5 both stay well under the 1e-7 to 1e-8 tolerances used.
constexpr double step = 1e-5;

// Absolute near zero, relative for large values: with expected 100 and tolerance 1e-8 the allowed
// gap is 1.01e-6.
void expect_near_relative(double actual, double expected, double tolerance, const std::string& what) {
  EXPECT_NEAR(actual, expected, tolerance * (1.0 + std::fabs(expected))) << what;
}

TEST_F(TanhWarpDerivatives, WarpMatchesTheClosedForm) {
  const warp_outputs out = value(theta_);
  double log_sum = 0.0;
  std::vector<double> means(2, 0.0);
  for (int k = 0; k < 2; ++k) {
    const double b = theta_[3 * k + 1], c = theta_[3 * k + 2];
    // Each step's centring mean is taken over all targets; a and b enter only squared, so their
    // signs leave z unchanged.
    for (double u : targets_) means[k] += std::tanh(b * b * (u + c)) / static_cast<double>(n());
  }
  for (index_t i = 0; i < n(); ++i) {
    const double u = targets_[static_cast<std::size_t>(i)];
    // d starts at 1 for the identity term, and each step adds a²b²(1 − t²) ≥ 0, so d ≥ 1 and its
    // log is defined.
    double z = u, d = 1.0;
    for (int k = 0; k < 2; ++k) {
      const double a = theta_[3 * k], b = theta_[3 * k + 1], c = theta_[3 * k + 2];
      const double t = std::tanh(b * b * (u + c));
      z += a * a * (t - means[k]);
      d += a * a * b * b * (1.0 - t * t);
    }
    EXPECT_NEAR(out.z[static_cast<std::size_t>(i)], z, 1e-14);
    log_sum += std::log(d);
  }
  // Looser than the z check because eight logs are summed.
  EXPECT_NEAR(out.log_derivative_sum, log_sum, 1e-13);
}

TEST_F(TanhWarpDerivatives, GradientMatchesCentralDifferences) {
  const warp_outputs g = gradient(theta_);
  for (index_t j = 0; j < p(); ++j) {
    const warp_outputs plus = value(shifted(j, step));
    const warp_outputs minus = value(shifted(j, -step));
    for (index_t i = 0; i < n(); ++i) {
      const double fd = (plus.z[i] - minus.z[i]) / (2.0 * step);
      // Analytic ∂z_i/∂θ_j sits at i + j·n.
      expect_near_relative(g.z_gradient[i + j * n()], fd, 1e-8,
                           "dz_" + std::to_string(i) + "/dθ_" + std::to_string(j));
    }
    const double fd = (plus.log_derivative_sum - minus.log_derivative_sum) / (2.0 * step);
    expect_near_relative(g.log_gradient[j], fd, 1e-8, "dL/dθ_" + std::to_string(j));
  }
}

// Differences of the analytic gradient, entry by entry, so a swapped pair or
// a misplaced column shows.
TEST_F(TanhWarpDerivatives, HessianMatchesDifferencesOfTheGradient) {
  const warp_outputs h = hessian(theta_);
  // Column of latent_hessian for the within-step pair (l, j), l ≥ j.
  const int pair_column[3][3] = {{0, -1, -1}, {1, 3, -1}, {2, 4, 5}};
  for (index_t j = 0; j < p(); ++j) {
    const warp_outputs plus = gradient(shifted(j, step));
    const warp_outputs minus = gradient(shifted(j, -step));
    for (index_t l = 0; l < p(); ++l) {
      // Parameters form consecutive groups of three, so l/3 is the step index.
      const bool same_step = l / 3 == j / 3;
      for (index_t i = 0; i < n(); ++i) {
        const double fd =
            (plus.z_gradient[i + l * n()] - minus.z_gradient[i + l * n()]) / (2.0 * step);
        const std::string what = "d2z_" + std::to_string(i) + "/dθ_" + std::to_string(l) +
                                 "dθ_" + std::to_string(j);
        if (same_step) {
          const index_t hi = std::max(l, j) % 3, lo = std::min(l, j) % 3;
          const index_t column = 6 * (j / 3) + pair_column[hi][lo];
          expect_near_relative(h.z_hessian[i + column * n()], fd, 1e-7, what);
        } else {
          // z is a sum of per-step terms that each use only their own three parameters, so mixed
          // derivatives across steps vanish.
          EXPECT_NEAR(fd, 0.0, 1e-8) << what;
        }
      }
      // Only l ≥ j is compared; the upper triangle is filled with NaN by the helper and must stay
      // unused.
      if (l >= j) {
        const double fd = (plus.log_gradient[l] - minus.log_gradient[l]) / (2.0 * step);
        expect_near_relative(h.log_hessian[l + j * p()], fd, 1e-7,
                             "d2L/dθ_" + std::to_string(l) + "dθ_" + std::to_string(j));
      }
    }
  }
}

// Exact equality: the shared outputs must not depend on which operation produced them.
TEST_F(TanhWarpDerivatives, TheThreeOperationsAgreeOnWhatTheyShare) {
  const warp_outputs v = value(theta_);
  const warp_outputs g = gradient(theta_);
  const warp_outputs h = hessian(theta_);
  EXPECT_EQ(v.z, g.z);
  EXPECT_EQ(v.z, h.z);
  EXPECT_EQ(g.z_gradient, h.z_gradient);
}

// Each step subtracts its own mean of tanh over the targets, so Σ_i (t_i − mean) = 0 and Σ z
// equals Σ u; L ≥ 0 because every f′ ≥ 1.
TEST_F(TanhWarpDerivatives, LatentTargetsKeepTheMeanOfTheTargets) {
  const warp_outputs out = value(theta_);
  double target_sum = 0.0, latent_sum = 0.0;
  for (index_t i = 0; i < n(); ++i) {
    target_sum += targets_[i];
    latent_sum += out.z[i];
  }
  EXPECT_NEAR(latent_sum, target_sum, 1e-14);
  EXPECT_GE(out.log_derivative_sum, 0.0);
}

// With a = 0 every step term carries a factor a², so z is the targets exactly and f′ = 1, giving L
// = 0; columns for a are not checked.
TEST_F(TanhWarpDerivatives, ZeroAmplitudesGiveTheIdentity) {
  theta_ = {0.0, 1.7, -0.1, 0.0, -0.8, 0.7};
  const warp_outputs g = gradient(theta_);
  EXPECT_EQ(g.z, targets_);
  for (index_t j = 0; j < p(); ++j) {
    if (j % 3 == 0) continue;  // only b and c must vanish
    EXPECT_EQ(g.log_gradient[j], 0.0);
    for (index_t i = 0; i < n(); ++i) EXPECT_EQ(g.z_gradient[i + j * n()], 0.0);
  }
  const warp_outputs v = value(theta_);
  EXPECT_EQ(v.log_derivative_sum, 0.0);
}

// L = Σ_i log f′(u_i) does not involve the centring means, so its Hessian
// over a set of targets is the sum of the Hessians over each target alone,
// which the one-target calls form term by term. The sizes cross the
// boundaries of the blocks in which the outer products are gathered.
TEST(TanhWarpDescriptor, LogDerivativeHessianIsTheSumOfThePerTargetHessians) {
  struct case_ {
    index_t steps;
    index_t n;
    std::uint32_t seed;
  };
  // Sizes 255, 256, 257, 513 and 700 fall around multiples of 256; n = 1 compares a single call
  // with itself.
  for (const case_ c : {case_{1, 1, 1}, case_{2, 255, 2}, case_{2, 256, 3}, case_{2, 257, 4},
                        case_{3, 700, 5}, case_{1, 513, 6}}) {
    const tanh_target_warper_descriptor descriptor(c.steps);
    const index_t p = 3 * c.steps;
    std::mt19937 engine(c.seed);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    std::vector<double> theta(static_cast<std::size_t>(p));
    for (double& t : theta) t = uniform(engine);
    std::vector<double> targets(static_cast<std::size_t>(c.n));
    for (double& u : targets) u = uniform(engine);

    // Runs the full Hessian on n targets starting at u and keeps only the P × P log Hessian,
    // starting from zeros.
    const auto log_hessian = [&](const double* u, index_t n) {
      std::vector<double> z(n), g(n * p), w(n * 2 * p), h(p * p, 0.0);
      descriptor.compute_warp_hessian({theta.data(), p}, {u, n}, {z.data(), n},
                                      {g.data(), n, p}, {w.data(), n, 2 * p}, {h.data(), p, p});
      return h;
    };
    const std::vector<double> all = log_hessian(targets.data(), c.n);
    std::vector<double> summed(p * p, 0.0);
    for (index_t i = 0; i < c.n; ++i) {
      // A one-target call centres on that single target, which changes z but not L, so these
      // per-target results may be summed.
      const std::vector<double> one = log_hessian(targets.data() + i, 1);
      for (index_t k = 0; k < p * p; ++k) summed[k] += one[k];
    }
    // Scales the tolerance by the largest lower-triangle entry, since the two sums differ only by
    // rounding in summation order.
    double largest = 0.0;
    for (index_t j = 0; j < p; ++j)
      for (index_t l = j; l < p; ++l) largest = std::max(largest, std::fabs(summed[l + j * p]));
    for (index_t j = 0; j < p; ++j)
      for (index_t l = j; l < p; ++l)
        EXPECT_NEAR(all[l + j * p], summed[l + j * p], 1e-13 * largest)
            << "n " << c.n << " entry (" << l << ", " << j << ")";
  }
}

// The one-pass form must give exactly what the two calls give, so that an
// objective may use either.
TEST(TanhWarpDescriptor, OnePassEqualsTheGradientAndHessianCalls) {
  // n = 300 spans more than one 256-target block for every step count.
  for (const index_t steps : {1, 2, 3}) {
    const tanh_target_warper_descriptor descriptor(steps);
    const index_t p = 3 * steps;
    const index_t n = 300;
    std::mt19937 engine(static_cast<std::uint32_t>(steps));
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    std::vector<double> theta(p), targets(n);
    for (double& t : theta) t = uniform(engine);
    for (double& u : targets) u = uniform(engine);
    const n_array_view<const double, 1> th(theta.data(), p), t(targets.data(), n);

    std::vector<double> z(n), g(n * p), lg(p), w(n * 2 * p), lh(p * p, 0.0);
    descriptor.compute_warp_gradient(th, t, {z.data(), n}, {g.data(), n, p}, {lg.data(), p});
    descriptor.compute_warp_hessian(th, t, {z.data(), n}, {g.data(), n, p}, {w.data(), n, 2 * p},
                                    {lh.data(), p, p});
    // The gradient is filled with NaN so the vector comparison fails if the one-pass call leaves
    // any entry unwritten or adds to it.
    std::vector<double> z1(n), g1(n * p), lg1(p, std::nan("")), w1(n * 2 * p), lh1(p * p, 0.0);
    descriptor.compute_warp_gradient_and_hessian(th, t, {z1.data(), n}, {g1.data(), n, p},
                                                 {lg1.data(), p}, {w1.data(), n, 2 * p},
                                                 {lh1.data(), p, p});
    EXPECT_EQ(z1, z) << steps;
    EXPECT_EQ(g1, g) << steps;
    EXPECT_EQ(lg1, lg) << steps;
    EXPECT_EQ(w1, w) << steps;
    EXPECT_EQ(lh1, lh) << steps;

    // The same again from the values a keeping warp leaves, which itself
    // matches the plain warp.
    std::vector<double> z0(n), zk(n), kept(n * steps, std::nan(""));
    double log_sum = 0.0, kept_log_sum = 0.0;
    descriptor.compute_warp(th, t, log_sum, {z0.data(), n});
    descriptor.compute_warp_keeping(th, t, kept_log_sum, {zk.data(), n},
                                    {kept.data(), n, steps});
    EXPECT_EQ(zk, z0) << steps;
    EXPECT_EQ(kept_log_sum, log_sum) << steps;
    std::vector<double> z2(n), g2(n * p), lg2(p, std::nan("")), w2(n * 2 * p), lh2(p * p, 0.0);
    // Reuses the kept per-step values instead of recomputing them, and must still match the
    // two-call results exactly.
    descriptor.compute_warp_gradient_and_hessian_from(
        {kept.data(), n, steps}, th, t, {z2.data(), n}, {g2.data(), n, p}, {lg2.data(), p},
        {w2.data(), n, 2 * p}, {lh2.data(), p, p});
    EXPECT_EQ(z2, z) << steps;
    EXPECT_EQ(g2, g) << steps;
    EXPECT_EQ(lg2, lg) << steps;
    EXPECT_EQ(w2, w) << steps;
    EXPECT_EQ(lh2, lh) << steps;
  }
}

// z, ∂z/∂θ and the within-step ∂²z column by column: every raw column formed
// whole, its compensated mean taken on its own, then centred and scaled; and
// ∇L, ∇²L target by target, the outer products gathered into rank updates of
// 256 targets; all in the arithmetic of the formulas of the descriptor.
struct plain_columns {
  // z, the n × P gradient, the n × 6K within-step columns, ∇L and the lower triangle of ∇²L.
  std::vector<double> z, gradient, hessian, log_gradient, log_hessian;
};

plain_columns plain_warp_columns(const std::vector<double>& theta,
                                 const std::vector<double>& targets) {
  const index_t n = static_cast<index_t>(targets.size());
  const index_t p = static_cast<index_t>(theta.size());
  // Three parameters per step; p is assumed to be a multiple of 3.
  const index_t steps = p / 3;
  const auto mean_of = [n](const std::vector<double>& column) {
    return neumaier_mean({column.data(), n});
  };
  // z starts as the targets and the step terms are added to it; ∇L and ∇²L start at zero because
  // the loops below accumulate into them.
  plain_columns out{targets, std::vector<double>(n * p), std::vector<double>(n * 2 * p),
                    std::vector<double>(p, 0.0), std::vector<double>(p * p, 0.0)};
  for (index_t k = 0; k < steps; ++k) {
    const double a = theta[3 * k], b = theta[3 * k + 1], c = theta[3 * k + 2];
    const double a2 = a * a, b2 = b * b, a2b2 = a2 * b2;
    // Six raw columns per step: t, v·e, e, then the raw forms of the bb, bc and cc second
    // derivatives.
    std::vector<std::vector<double>> raw(6, std::vector<double>(n));
    for (index_t i = 0; i < n; ++i) {
      const double v = targets[i] + c;
      const double t = std::tanh(v * b2);
      const double e = 1.0 - t * t;
      const double ve = v * e, te = t * e, vte = v * te;
      // With e = 1 − t², ∂t/∂b = 2bve and ∂e/∂b = −4b·v·te, so ∂²z/∂b² = 2a²(ve − 4b²·v·vte); the
      // bc and cc terms follow the same way from ∂e/∂c = −2b²te.
      const double terms[6] = {t, ve, e, ve - 4.0 * b2 * v * vte, e - 2.0 * b2 * vte, te};
      for (int q = 0; q < 6; ++q) raw[q][i] = terms[q];
    }
    double means[6];
    for (int q = 0; q < 6; ++q) means[q] = mean_of(raw[q]);
    // z = a²(t − m), so ∂z/∂a = 2a(t − m), ∂z/∂b = 2a²b(ve − mean), ∂z/∂c = a²b²(e − mean).
    const double first_scales[3] = {2.0 * a, 2.0 * a2 * b, a2b2};
    const double second_scales[6] = {2.0,      2.0 * (2.0 * a) * b, 2.0 * a * b2,
                                     2.0 * a2, 2.0 * a2 * b,        -2.0 * a2b2 * b2};
    for (index_t i = 0; i < n; ++i) {
      out.z[i] += (raw[0][i] - means[0]) * a2;
      for (int q = 0; q < 3; ++q)
        out.gradient[i + (3 * k + q) * n] = (raw[q][i] - means[q]) * first_scales[q];
      for (int q = 0; q < 6; ++q)
        out.hessian[i + (6 * k + q) * n] = (raw[q][i] - means[q]) * second_scales[q];
    }
  }

  // D_i, ∇D_i and the within-step ∇²D_i, then L's derivatives.
  constexpr index_t block = 256;
  // within_sums holds, for each step, the six entries of ∇²D/D summed over targets.
  std::vector<double> scaled(p * block), within_sums(2 * p, 0.0);
  for (index_t i = 0; i < n; ++i) {
    // d is f′(u_i) = 1 + Σ_k a²b²e.
    double d = 1.0;
    std::vector<double> d_gradient(p), d_hessian(2 * p);
    for (index_t k = 0; k < steps; ++k) {
      const double a = theta[3 * k], b = theta[3 * k + 1], c = theta[3 * k + 2];
      const double a2 = a * a, b2 = b * b, a2b2 = a2 * b2, b4 = b2 * b2, ab = a * b;
      const double v = targets[i] + c;
      const double t = std::tanh(v * b2);
      const double e = 1.0 - t * t;
      const double te = t * e, vte = v * te, e2 = e * e, t2e = t * te;
      d += a2b2 * e;
      d_gradient[3 * k] = 2.0 * a * b2 * e;
      d_gradient[3 * k + 1] = 2.0 * a2 * b * e - 4.0 * a2 * b2 * b * v * te;
      d_gradient[3 * k + 2] = -2.0 * a2b2 * b2 * te;
      double* dh = d_hessian.data() + 6 * k;
      dh[0] = 2.0 * b2 * e;
      dh[1] = 4.0 * ab * e - 8.0 * ab * b2 * vte;
      dh[2] = -4.0 * ab * b * b2 * te;
      dh[3] = 2.0 * a2 * e - 20.0 * a2b2 * vte - 8.0 * a2 * b4 * v * v * e2 +
              16.0 * a2 * b4 * v * v * t2e;
      dh[4] = -8.0 * a2b2 * b * te - 4.0 * a2 * b4 * b * v * e2 + 8.0 * a2 * b4 * b * v * t2e;
      dh[5] = -2.0 * a2 * b4 * b2 * e2 + 4.0 * a2 * b4 * b2 * t2e;
    }
    // Slot of target i within the current block.
    const index_t r = i % block;
    for (index_t j = 0; j < p; ++j) {
      // ∇D/D is ∇log D_i; summed over i it gives ∇L.
      scaled[j + r * p] = d_gradient[j] / d;
      out.log_gradient[j] += scaled[j + r * p];
    }
    // ∇²log D = ∇²D/D − (∇D/D)(∇D/D)ᵀ; the first term is nonzero only within a step and is summed
    // here, and the second goes through the rank update.
    for (index_t q = 0; q < 2 * p; ++q) within_sums[q] += d_hessian[q] / d;
    // Flushes when the block is full or at the last target, with r + 1 columns: for n = 257 the
    // first flush uses 256 columns and the second uses one. The p > 0 test skips the call when
    // there are no steps.
    if (p > 0 && (r + 1 == block || i + 1 == n))
      blas::syrk(blas::lower, blas::no_transpose, p, r + 1, -1.0, scaled.data(), p, 1.0,
                 out.log_hessian.data(), p);
  }
  // The (j, l ≥ j) walk visits aa, ab, ac, bb, bc, cc, the same order as dh and within_sums.
  for (index_t k = 0; k < steps; ++k) {
    const index_t o = 3 * k;
    index_t q = 6 * k;
    for (index_t j = 0; j < 3; ++j)
      for (index_t l = j; l < 3; ++l) out.log_hessian[(o + l) + (o + j) * p] += within_sums[q++];
  }
  // Only the lower triangle is specified.
  for (index_t j = 0; j < p; ++j)
    for (index_t l = 0; l < j; ++l) out.log_hessian[l + j * p] = 0.0;
  return out;
}

// The descriptor sums the column means as the raw terms come, target by
// target, and forms three of the six second-derivative columns from the
// first-order ones; every entry point must give the plain columns bit for
// bit, with step counts and target counts off the widths of the side-by-side
// sums, saturated and overflowing steps, dead steps and non-finite targets.
TEST(TanhWarpDescriptor, ColumnsAreThoseOfThePlainColumnArithmeticBitForBit) {
  struct case_ {
    index_t steps, n;
    std::uint32_t seed;
    const char* kind;
  };
  const double inf = std::numeric_limits<double>::infinity();
  for (const case_ c : {case_{1, 1, 1, "random"}, case_{2, 2, 2, "random"},
                        case_{3, 257, 3, "random"}, case_{2, 1001, 4, "saturated"},
                        case_{3, 64, 5, "dead and huge"}, case_{2, 33, 6, "infinite target"},
                        case_{1, 40, 7, "NaN target"}, case_{2, 256, 8, "random"},
                        case_{1, 513, 9, "random"}}) {
    const std::string kind = c.kind;
    const index_t p = 3 * c.steps;
    std::mt19937 engine(c.seed);
    std::uniform_real_distribution<double> uniform(-2.0, 2.0);
    std::vector<double> theta(p), targets(c.n);
    for (double& t : theta) t = uniform(engine);
    for (double& u : targets) u = uniform(engine);
    if (kind == "saturated") {
      theta[1] = 40.0;  // tanh is ±1 at almost every target, e = 0
      // Every third target moves to ±1e3 or so, far into the saturated tails.
      for (index_t i = 0; i < c.n; i += 3) targets[i] *= 1e3;
    } else if (kind == "dead and huge") {
      // Step 0 is dead: a = b = 0 gives it no effect.
      theta[0] = theta[1] = 0.0;
      theta[3] = 1e160;  // a² b² overflows
      theta[6] = -1e-160;
    } else if (kind == "infinite target") {
      targets[5] = inf;
      targets[6] = -inf;
    } else if (kind == "NaN target") {
      // The last target is NaN, so it enters every column mean.
      targets[c.n - 1] = std::nan("");
    }
    const plain_columns expected = plain_warp_columns(theta, targets);
    // Bitwise equality, so +0 and −0 differ; any NaN still matches any NaN whatever its bits.
    const auto same = [](const std::vector<double>& actual, const std::vector<double>& plain) {
      if (actual.size() != plain.size()) return false;
      for (std::size_t i = 0; i < actual.size(); ++i)
        if (std::memcmp(&actual[i], &plain[i], sizeof(double)) != 0 &&
            !(std::isnan(actual[i]) && std::isnan(plain[i])))
          return false;
      return true;
    };

    const tanh_target_warper_descriptor descriptor(c.steps);
    const index_t n = c.n;
    const n_array_view<const double, 1> th(theta.data(), p), u(targets.data(), n);
    std::vector<double> z(n), kept(n * c.steps), g(n * p), lg(p), w(n * 2 * p), lh(p * p);
    double log_sum = 0.0;
    descriptor.compute_warp(th, u, log_sum, {z.data(), n});
    EXPECT_TRUE(same(z, expected.z)) << kind << ": value";
    // Takes a copy and zeroes the strictly upper entries, as the reference does.
    const auto upper_cleared = [p](std::vector<double> h) {
      for (index_t j = 0; j < p; ++j)
        for (index_t l = 0; l < j; ++l) h[l + j * p] = 0.0;
      return h;
    };
    descriptor.compute_warp_gradient(th, u, {z.data(), n}, {g.data(), n, p}, {lg.data(), p});
    EXPECT_TRUE(same(z, expected.z)) << kind << ": gradient";
    EXPECT_TRUE(same(g, expected.gradient)) << kind << ": gradient";
    EXPECT_TRUE(same(lg, expected.log_gradient)) << kind << ": gradient";
    descriptor.compute_warp_hessian(th, u, {z.data(), n}, {g.data(), n, p}, {w.data(), n, 2 * p},
                                    {lh.data(), p, p});
    EXPECT_TRUE(same(z, expected.z)) << kind << ": Hessian";
    EXPECT_TRUE(same(g, expected.gradient)) << kind << ": Hessian";
    EXPECT_TRUE(same(w, expected.hessian)) << kind << ": Hessian";
    EXPECT_TRUE(same(upper_cleared(lh), expected.log_hessian)) << kind << ": Hessian";
    // Overwrites z and log_sum with the same values and fills the kept n × steps values.
    descriptor.compute_warp_keeping(th, u, log_sum, {z.data(), n}, {kept.data(), n, c.steps});
    EXPECT_TRUE(same(z, expected.z)) << kind << ": keeping value";
    // Clearing g and w makes the kept-value call produce them itself instead of passing earlier
    // results through.
    std::fill(g.begin(), g.end(), 0.0);
    std::fill(w.begin(), w.end(), 0.0);
    descriptor.compute_warp_gradient_and_hessian_from(
        {kept.data(), n, c.steps}, th, u, {z.data(), n}, {g.data(), n, p}, {lg.data(), p},
        {w.data(), n, 2 * p}, {lh.data(), p, p});
    EXPECT_TRUE(same(z, expected.z)) << kind << ": from kept values";
    EXPECT_TRUE(same(g, expected.gradient)) << kind << ": from kept values";
    EXPECT_TRUE(same(w, expected.hessian)) << kind << ": from kept values";
    EXPECT_TRUE(same(lg, expected.log_gradient)) << kind << ": from kept values";
    EXPECT_TRUE(same(upper_cleared(lh), expected.log_hessian)) << kind << ": from kept values";
  }
}

// With no steps θ is empty, even with a null pointer; log_sum starts at 7 to show that it is
// overwritten with 0.
TEST(TanhWarpDescriptor, NoStepsCopiesTheTargets) {
  const tanh_target_warper_descriptor descriptor(0);
  const std::vector<double> targets = {0.5, -1.0, 2.0};
  std::vector<double> z(3, 0.0);
  double log_sum = 7.0;
  descriptor.compute_warp({nullptr, 0}, {targets.data(), 3}, log_sum, {z.data(), 3});
  EXPECT_EQ(z, targets);
  EXPECT_EQ(log_sum, 0.0);
}

// The factory returns the base type; penalty() must return the step_penalty member itself, not a
// copy.
TEST(TanhWarpDescriptor, FactoryMakesThreeParametersPerStep) {
  const std::unique_ptr<target_warper_descriptor> descriptor =
      make_tanh_target_warper_descriptor(4);
  EXPECT_EQ(descriptor->num_steps, 4);
  EXPECT_EQ(descriptor->num_parameters_per_step, 3);
  const auto* tanh = dynamic_cast<const tanh_target_warper_descriptor*>(descriptor.get());
  ASSERT_NE(tanh, nullptr);
  EXPECT_EQ(&descriptor->penalty(), &tanh->step_penalty);
  const boundary_penalty_function& g = tanh->step_penalty.penalty_function;
  EXPECT_EQ(g.weight(), 1.0);
  EXPECT_EQ(g.lower(), 1000.0);
  EXPECT_EQ(g.upper(), 1010.0);
}

// θ of the wrong length is refused before anything is read: the short
// vectors below sit in buffers of exactly their length, so a read of 3K
// entries would run past them (caught under the address sanitizer).
TEST(TanhWarpDescriptor, RejectsParameterVectorsOfAnotherLength) {
  const tanh_target_warper_descriptor descriptor(2);
  const std::vector<double> targets = {0.1, 0.2};
  // Every length except 6, the length two steps need.
  for (const std::size_t length : {0u, 3u, 5u, 7u, 9u}) {
    const std::vector<double> theta(length, 0.5);
    const n_array_view<const double, 1> view(theta.data(), static_cast<index_t>(length));
    std::vector<double> z(2), g(2 * 6), lg(6), w(2 * 12), lh(36);
    double log_sum = 0.0;
    // Returns the runtime_error message, or "no error" if the call returns normally.
    const auto message = [&](auto call) {
      try {
        call();
      } catch (const std::runtime_error& e) {
        return std::string(e.what());
      }
      return std::string("no error");
    };
    EXPECT_EQ(message([&] {
                descriptor.compute_warp(view, {targets.data(), 2}, log_sum, {z.data(), 2});
              }),
              "parameters are incorrect size")
        << length;
    EXPECT_EQ(message([&] {
                descriptor.compute_warp_gradient(view, {targets.data(), 2}, {z.data(), 2},
                                                 {g.data(), 2, 6}, {lg.data(), 6});
              }),
              "parameters are incorrect size")
        << length;
    EXPECT_EQ(message([&] {
                descriptor.compute_warp_hessian(view, {targets.data(), 2}, {z.data(), 2},
                                                {g.data(), 2, 6}, {w.data(), 2, 12},
                                                {lh.data(), 6, 6});
              }),
              "parameters are incorrect size")
        << length;
  }
}

// Each call has exactly one output of the wrong shape: z of length 2 for 3 targets, a gradient
// with 2 columns instead of 3, and a z Hessian with 5 columns instead of 6.
TEST(TanhWarpDescriptor, RejectsOutputsOfTheWrongShape) {
  const tanh_target_warper_descriptor descriptor(1);
  const std::vector<double> theta = {0.5, 1.0, 0.0};
  const std::vector<double> targets = {0.1, 0.2, 0.3};
  std::vector<double> z(3), g(9), lg(3), w(18), lh(9);
  const n_array_view<const double, 1> t(targets.data(), 3), th(theta.data(), 3);
  double log_sum = 0.0;
  EXPECT_THROW(descriptor.compute_warp(th, t, log_sum, {z.data(), 2}), std::runtime_error);
  EXPECT_THROW(descriptor.compute_warp_gradient(th, t, {z.data(), 3}, {g.data(), 3, 2},
                                                {lg.data(), 3}),
               std::runtime_error);
  EXPECT_THROW(descriptor.compute_warp_hessian(th, t, {z.data(), 3}, {g.data(), 3, 3},
                                               {w.data(), 3, 5}, {lh.data(), 3, 3}),
               std::runtime_error);
}

}  // namespace
}  // namespace norla::model
