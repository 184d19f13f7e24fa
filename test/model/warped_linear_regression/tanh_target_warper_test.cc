#include "model/warped_linear_regression/tanh_target_warper.h"

#include <cmath>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "model/warped_linear_regression/solver_error.h"
#include "model/warped_linear_regression/tanh_target_warper_descriptor.h"

namespace norla::model {
namespace {

using tanh_warper_detail::tanh_target_warper_descriptor;

constexpr double infinity = std::numeric_limits<double>::infinity();

n_array<double, 1> array_of(const std::vector<double>& values) {
  n_array<double, 1> a(static_cast<index_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) a[static_cast<index_t>(i)] = values[i];
  return a;
}

n_array_view<const double, 1> view(const std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}
n_array_view<double, 1> view(std::vector<double>& v) {
  return {v.data(), static_cast<index_t>(v.size())};
}

std::string error_of(auto call) {
  try {
    call();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "no error";
}

// A two-step warper on raw targets y with mean 3 and scale 2, built from the
// normalized training targets u.
class TanhTargetWarper : public ::testing::Test {
 protected:
  std::vector<double> theta_ = {0.9, 1.7, -0.1, -1.4, 0.6, 0.8};
  std::vector<double> training_ = {-1.2, -0.5, -0.1, 0.0, 0.3, 0.7, 1.5};
  double mean_ = 3.0;
  double scale_ = 2.0;
  tanh_target_warper_descriptor descriptor_{2};
  std::unique_ptr<target_warper> warper_ =
      descriptor_.make_warper(array_of(theta_), view(training_), mean_, scale_);

  // z(y) written out from the formulas, with the centring means recomputed.
  double reference_latent(double y) const {
    const double u = (y - mean_) / scale_;
    double z = u;
    for (int k = 0; k < 2; ++k) {
      const double a = theta_[3 * k], b = theta_[3 * k + 1], c = theta_[3 * k + 2];
      double m = 0.0;
      for (double v : training_) m += std::tanh(b * b * (v + c));
      m /= static_cast<double>(training_.size());
      z += a * a * (std::tanh(b * b * (u + c)) - m);
    }
    return z;
  }

  std::vector<double> latent(const std::vector<double>& y) const {
    std::vector<double> z(y.size());
    warper_->compute_latent(view(y), view(z));
    return z;
  }
};

TEST_F(TanhTargetWarper, LatentValuesMatchTheClosedForm) {
  const std::vector<double> y = {-40.0, -3.0, 1.0, 2.8, 3.0, 3.3, 5.0, 9.0, 1e6};
  const std::vector<double> z = latent(y);
  for (std::size_t i = 0; i < y.size(); ++i)
    EXPECT_NEAR(z[i], reference_latent(y[i]), 1e-14 * (1.0 + std::fabs(z[i]))) << y[i];
}

TEST_F(TanhTargetWarper, KeepsItsParametersAndTrainingLatents) {
  n_array<double, 1> theta = array_of(theta_);
  const double* buffer = theta.data();
  const auto warper = descriptor_.make_warper(std::move(theta), view(training_), mean_, scale_);
  EXPECT_EQ(warper->parameters().data(), buffer);  // taken over, not copied
  ASSERT_EQ(warper->parameters().size(), 6);
  for (index_t j = 0; j < 6; ++j) EXPECT_EQ(warper->parameters()[j], theta_[j]);

  // The training targets are given normalized: their latent values are those
  // of the raw targets u·scale + mean, and the steps keep their mean.
  const n_array_view<const double, 1> z = warper->latent_targets();
  ASSERT_EQ(z.size(), static_cast<index_t>(training_.size()));
  double latent_sum = 0.0, target_sum = 0.0;
  for (std::size_t i = 0; i < training_.size(); ++i) {
    EXPECT_NEAR(z[static_cast<index_t>(i)], reference_latent(training_[i] * scale_ + mean_),
                1e-14);
    latent_sum += z[static_cast<index_t>(i)];
    target_sum += training_[i];
  }
  EXPECT_NEAR(latent_sum, target_sum, 1e-14);
}

TEST_F(TanhTargetWarper, TwoArgumentFormUsesMeanZeroAndScaleOne) {
  const auto plain = descriptor_.make_warper(array_of(theta_), view(training_));
  const auto explicit_form = descriptor_.make_warper(array_of(theta_), view(training_), 0.0, 1.0);
  const std::vector<double> y = {-2.0, 0.1, 0.4, 3.0};
  std::vector<double> a(4), b(4);
  plain->compute_latent(view(y), view(a));
  explicit_form->compute_latent(view(y), view(b));
  EXPECT_EQ(a, b);
}

TEST_F(TanhTargetWarper, DerivativeMatchesCentralDifferences) {
  const std::vector<double> y = {-10.0, 1.0, 2.5, 2.8, 3.1, 3.5, 4.6, 12.0};
  std::vector<double> z(y.size()), dz(y.size());
  warper_->compute_latent_with_derivative(view(y), view(z), view(dz));
  EXPECT_EQ(z, latent(y));
  const double h = 1e-5;
  for (std::size_t i = 0; i < y.size(); ++i) {
    const std::vector<double> around = {y[i] - h, y[i] + h};
    const std::vector<double> f = latent(around);
    const double fd = (f[1] - f[0]) / (2.0 * h);
    EXPECT_NEAR(dz[i], fd, 1e-8 * (1.0 + std::fabs(fd))) << y[i];
    EXPECT_GE(dz[i], 1.0 / scale_);  // f′ ≥ 1
  }
}

// Round trip over the centre, the step regions and far tails, where tanh is
// saturated and the warping is a shifted identity.
TEST_F(TanhTargetWarper, InvertUndoesComputeLatent) {
  std::vector<double> y;
  for (double v = -60.0; v <= 60.0; v += 0.37) y.push_back(v);
  for (double v : {-1e8, -1e3, 2.8, 3.0, 3.2, 1e3, 1e8, 1e300, -1e300}) y.push_back(v);
  const std::vector<double> z = latent(y);
  const double tolerance = 1e-10;
  std::vector<double> back(y.size());
  warper_->invert(view(z), view(back), tolerance);
  const std::vector<double> z_back = latent(back);
  for (std::size_t i = 0; i < y.size(); ++i) {
    EXPECT_LE(std::fabs(z_back[i] - z[i]), tolerance * std::fabs(z[i]) + 1e-15) << y[i];
    // f′ ≥ 1, so a latent error δ moves the target by at most scale·δ.
    EXPECT_LE(std::fabs(back[i] - y[i]),
              scale_ * (tolerance * std::fabs(z[i]) + 1e-15) + 4e-16 * std::fabs(y[i]))
        << y[i];
  }
}

// Latent values near but not at 0, as the middle Gauss–Hermite node gives at
// a latent mean of rounding size: the relative test alone never passes.
TEST_F(TanhTargetWarper, InvertSolvesTinyNonZeroLatents) {
  const std::vector<double> z = {1e-17, -1e-17, 4e-16, -3e-20, 1e-200, 5e-324, 0.0, -0.0, 1e-13};
  std::vector<double> y(z.size());
  warper_->invert(view(z), view(y), 1e-5);
  const std::vector<double> z_back = latent(y);
  for (std::size_t i = 0; i < z.size(); ++i) {
    // Zero itself is judged by the absolute measure |r| < tolerance.
    const double bound = z[i] == 0.0 ? 1e-5 : 1e-14;
    EXPECT_LT(std::fabs(z_back[i] - z[i]), bound) << z[i];
  }
}

TEST_F(TanhTargetWarper, TinyLatentsOfTheSingleStepWarpingConverge) {
  const tanh_target_warper_descriptor descriptor(1);
  const std::vector<double> u = {-1.0, -0.3, 0.2, 0.8, 1.1};
  const auto warper = descriptor.make_warper(array_of({0.9, 1.7, -0.1}), view(u));
  for (const double z : {1e-17, -1e-17, 2e-18}) {
    std::vector<double> out(1);
    const std::vector<double> latent = {z};
    warper->invert(view(latent), view(out), 1e-5);
    std::vector<double> z_back(1);
    warper->compute_latent(view(out), view(z_back));
    EXPECT_LT(std::fabs(z_back[0] - z), 1e-15) << z;
  }
}

// An infinite latent value has no finite target; the bracket search would
// step out forever. It is refused before anything is written.
TEST_F(TanhTargetWarper, InvertRefusesInfiniteLatents) {
  for (const std::vector<double>& z : std::vector<std::vector<double>>{
           {infinity}, {-infinity}, {0.5, infinity, -2.0}, {-infinity, infinity}}) {
    std::vector<double> out(z.size(), 42.0);
    EXPECT_EQ(error_of([&] { warper_->invert(view(z), view(out), 1e-5); }), "solver_error");
    for (double v : out) EXPECT_EQ(v, 42.0);
  }
}

// Latents so large that the bracket search overflows, also with a flat step
// (b = 0) that turns f(∞) into NaN: the search must still end, and the call
// either reports a solver error or returns a finite target of that latent.
TEST(TanhTargetWarperExtremes, HugeLatentsEndEvenWhereTheWarpingIsNanAtInfinity) {
  const tanh_target_warper_descriptor descriptor(2);
  const std::vector<double> u = {-1.0, 0.0, 1.0};
  for (const std::vector<double>& theta :
       {std::vector<double>{0.5, 0.0, 0.3, 1.2, 2.0, -0.4},
        std::vector<double>{0.5, 1.0, 0.3, 1.2, 2.0, -0.4}}) {
    const auto warper = descriptor.make_warper(array_of(theta), view(u), 0.0, 1.0);
    const double big = std::numeric_limits<double>::max();
    for (const double z : {big, -big, 1e308, -1e308}) {
      const std::vector<double> latent = {z};
      std::vector<double> out(1);
      try {
        warper->invert(view(latent), view(out), 1e-5);
        std::vector<double> z_back(1);
        warper->compute_latent(view(out), view(z_back));
        EXPECT_TRUE(std::isfinite(out[0])) << z;
        EXPECT_LE(std::fabs(z_back[0] - z), 1e-5 * std::fabs(z)) << z;
      } catch (const solver_error&) {
      }
    }
  }
}

TEST_F(TanhTargetWarper, NanLatentFailsAfterTheValuesBeforeIt) {
  const std::vector<double> z = {0.5, -1.25, std::nan(""), 2.0};
  std::vector<double> out(z.size(), 0.0);
  EXPECT_EQ(error_of([&] { warper_->invert(view(z), view(out), 1e-12); }),
            "solver_max_iterations_exceeded_error");
  const std::vector<double> z_back = latent({out[0], out[1]});
  EXPECT_NEAR(z_back[0], 0.5, 1e-11);
  EXPECT_NEAR(z_back[1], -1.25, 1e-11);
}

// Only as many inputs are read as there are outputs, and only those outputs
// are written. An infinite latent value has no preimage and makes invert
// throw once read, so it poisons every input place that must stay unread;
// the output views lie at the start of buffers filled with a sentinel.
TEST_F(TanhTargetWarper, EmptyOutputReadsNothing) {
  constexpr double sentinel = -7.5;
  const std::vector<double> poisoned = {infinity, infinity};
  std::vector<double> buffer(3, sentinel);
  EXPECT_THROW(warper_->invert(view(poisoned), {buffer.data(), 1}, 1e-5), solver_error);

  warper_->invert(view(poisoned), {buffer.data(), 0}, 1e-5);
  EXPECT_EQ(buffer, std::vector<double>(3, sentinel));
  const std::vector<double> mixed = {0.5, infinity};
  warper_->invert(view(mixed), {buffer.data(), 1}, 1e-12);
  EXPECT_NEAR(latent({buffer[0]})[0], 0.5, 1e-11);
  EXPECT_EQ(buffer[1], sentinel);

  std::vector<double> latent_out(2, sentinel), derivative_out(2, sentinel);
  warper_->compute_latent({poisoned.data(), 0}, view(latent_out));
  warper_->compute_latent_with_derivative({poisoned.data(), 0}, view(latent_out),
                                          view(derivative_out));
  EXPECT_EQ(latent_out, std::vector<double>(2, sentinel));
  EXPECT_EQ(derivative_out, std::vector<double>(2, sentinel));
  const std::vector<double> one = {2.0};
  warper_->compute_latent_with_derivative(view(one), view(latent_out), view(derivative_out));
  EXPECT_EQ(latent_out[0], latent(one)[0]);
  EXPECT_EQ(latent_out[1], sentinel);
  EXPECT_EQ(derivative_out[1], sentinel);
}

TEST_F(TanhTargetWarper, RejectsOutputsShorterThanTheirInputs) {
  const std::vector<double> values = {1.0, 2.0, 3.0};
  std::vector<double> two(2), three(3);
  EXPECT_THROW(warper_->compute_latent(view(values), view(two)), std::runtime_error);
  EXPECT_THROW(warper_->compute_latent_with_derivative(view(values), view(two), view(three)),
               std::runtime_error);
  EXPECT_THROW(warper_->compute_latent_with_derivative(view(values), view(three), view(two)),
               std::runtime_error);
  EXPECT_THROW(warper_->invert(view(std::vector<double>{1.0, 2.0}), view(three), 1e-5),
               std::runtime_error);
}

TEST(TanhTargetWarperIdentity, ZeroAmplitudesNormalizeOnly) {
  const tanh_target_warper_descriptor descriptor(2);
  const std::vector<double> u = {-1.0, 0.4, 2.0};
  const auto warper = descriptor.make_warper(array_of({0.0, 1.3, 0.2, 0.0, -0.7, 5.0}),
                                             view(u), -4.0, 0.5);
  const std::vector<double> y = {-10.0, -4.0, 0.0, 7.5};
  std::vector<double> z(4), d(4);
  warper->compute_latent_with_derivative(view(y), view(z), view(d));
  for (std::size_t i = 0; i < y.size(); ++i) {
    EXPECT_EQ(z[i], (y[i] + 4.0) / 0.5);
    EXPECT_EQ(d[i], 2.0);
  }
  const std::vector<double> latent = {-12.0, 0.25, 3.0, 1e-9};
  std::vector<double> back(4);
  warper->invert(view(latent), view(back), 1e-12);
  for (std::size_t i = 0; i < latent.size(); ++i)
    EXPECT_NEAR(back[i], latent[i] * 0.5 - 4.0, 1e-11 * (1.0 + std::fabs(latent[i])));
}

// No training targets would make every centring mean 0/0 and every latent
// value NaN, silently.
TEST(TanhTargetWarperConstruction, RefusesEmptyTargets) {
  for (const index_t steps : {0, 1, 3}) {
    const tanh_target_warper_descriptor descriptor(steps);
    const std::vector<double> theta(static_cast<std::size_t>(3 * steps), 0.5);
    EXPECT_EQ(error_of([&] { descriptor.make_warper(array_of(theta), {nullptr, 0}); }),
              "target_vector is empty");
  }
}

// θ must hold exactly three values per step. The short vectors sit in
// buffers of exactly their length, so reading 3K entries would be caught by
// the address sanitizer.
TEST(TanhTargetWarperConstruction, RefusesParameterVectorsOfAnotherLength) {
  const tanh_target_warper_descriptor descriptor(2);
  const std::vector<double> u = {0.1, 0.2};
  for (const std::size_t length : {0u, 1u, 3u, 5u, 7u, 9u}) {
    EXPECT_EQ(error_of([&] {
                descriptor.make_warper(array_of(std::vector<double>(length, 0.5)), view(u));
              }),
              "parameters are incorrect size")
        << length;
  }
}

}  // namespace
}  // namespace norla::model
