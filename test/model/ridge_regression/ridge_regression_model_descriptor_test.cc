/*
 * Tests the ridge regression descriptor's fit and fit_with_num_groups for every combination of
 * score, grouping and intercept handling. Each result is compared with an independent long-double
 * penalized least-squares solve (closed_form_fit, which uses solve). The test then checks that the
 * returned point is a minimum of the criterion rebuilt through make_ridge_objective, wrapped in
 * grouped_variable_objective when variables share penalties. Further tests cover extreme group
 * counts, the order of initializer calls, grouping by optimal_grouping of squared shared-fit
 * weights, how options are taken over, and each rejection message. Every failure path must also
 * leave scoped_allocator's arena usage where it started.
 */
#include "model/ridge_regression/ridge_regression_model_descriptor.h"

#include "common/blas_threads.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/scoped_allocator.h"
#include "model/regression_model_normalizer.h"
#include "model/ridge_regression/make_ridge_objective.h"
#include "model/ridge_regression/optimal_grouping.h"
#include "optimization/grouped_variable_objective.h"
#include "optimization/optimizer_error.h"

namespace norla::model {
namespace {

using ridge_regression_detail::make_ridge_objective;

// Holds rows x cols features column-major, so entry (i, j) is x[i + j * rows], and rows targets in
// y.
struct data_set {
  index_t rows = 0;
  index_t cols = 0;
  std::vector<double> x;  // column-major
  std::vector<double> y;

  // The views are built from x.data() and y.data(), so they refer to this object's vectors and
  // must not outlive it or survive a resize of them.
  n_array_view<const double, 2> features() const { return {x.data(), rows, cols}; }
  n_array_view<const double, 1> targets() const { return {y.data(), rows}; }
};

// y = 2 + X w + noise, with features of different offsets and spreads so that
// centring and scaling matter, and every feature mildly relevant so that each
// penalty has an interior optimum.
data_set make_data(index_t rows, std::uint64_t seed) {
  // Column j is drawn with mean offset[j] and standard deviation spread[j]; for example, column 3
  // centres on 10 with spread 3. w[j] is the true coefficient of the standardized column.
  const std::vector<double> w{0.6, -0.4, 0.3, 0.5};
  const std::vector<double> offset{1.0, -3.0, 0.5, 10.0};
  const std::vector<double> spread{1.0, 2.0, 0.5, 3.0};
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  data_set d;
  d.rows = rows;
  d.cols = static_cast<index_t>(w.size());
  d.x.resize(static_cast<std::size_t>(rows * d.cols));
  // Every target starts at the true intercept 2 before feature terms and noise are added.
  d.y.assign(static_cast<std::size_t>(rows), 2.0);
  // Columns are the outer loop, so the generator's draws are consumed column by column; swapping
  // the loops would change the data produced for a given seed.
  for (index_t j = 0; j < d.cols; ++j)
    for (index_t i = 0; i < rows; ++i) {
      const double v = offset[j] + spread[j] * normal(rng);
      d.x[i + j * rows] = v;
      // (v - offset[j]) / spread[j] recovers the standard normal draw itself, so y gains w[j]
      // times that draw.
      d.y[i] += w[j] * (v - offset[j]) / spread[j];
    }
  // Noise with standard deviation 0.8 is drawn after all features from the same generator stream.
  for (double& v : d.y) v += 0.8 * normal(rng);
  return d;
}

// Solves A z = b for symmetric positive definite A (row-major m x m) by
// Gaussian elimination with partial pivoting in extended precision.
std::vector<double> solve(std::vector<long double> a, std::vector<long double> b) {
  // m comes from b; a must hold m * m entries, row-major.
  const std::size_t m = b.size();
  for (std::size_t c = 0; c < m; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < m; ++r)
      if (std::fabs(a[r * m + c]) > std::fabs(a[pivot * m + c])) pivot = r;
    // a and b are swapped together so that each row keeps its right-hand side.
    for (std::size_t k = 0; k < m; ++k) std::swap(a[c * m + k], a[pivot * m + k]);
    std::swap(b[c], b[pivot]);
    for (std::size_t r = c + 1; r < m; ++r) {
      const long double f = a[r * m + c] / a[c * m + c];
      // k starts at c because the columns left of c are already zero below the diagonal.
      for (std::size_t k = c; k < m; ++k) a[r * m + k] -= f * a[c * m + k];
      b[r] -= f * b[c];
    }
  }
  std::vector<double> z(m);
  // Back substitution from the last row upward; the c-- > 0 form visits m-1 down to 0 without
  // unsigned wraparound, and m = 0 returns an empty z.
  for (std::size_t c = m; c-- > 0;) {
    long double s = b[c];
    for (std::size_t k = c + 1; k < m; ++k) s -= a[c * m + k] * z[k];
    // Results stay in long double until this division, and only the final value is narrowed to
    // double.
    z[c] = static_cast<double>(s / a[c * m + c]);
  }
  return z;
}

// normalized_weights solve the scaled problem. weights are in input units and have p entries, the
// last being the constant column's weight when an intercept is fitted. intercept already folds
// that weight and the feature means in.
struct linear_fit {
  std::vector<double> normalized_weights;  // p entries
  std::vector<double> weights;             // input units, p entries
  double intercept = 0.0;
};

// The penalized least-squares fit of the normalized problem for the
// per-column penalties lambda (columns beyond lambda unpenalized), built from
// scratch and converted back to input units.
linear_fit closed_form_fit(const data_set& d, const regression_model_normalizer_options& o,
                           const std::vector<double>& lambda) {
  const index_t n = d.rows;
  const index_t c = d.cols;
  // p counts the constant column appended after the c features when an intercept is fitted.
  const index_t p = c + (o.fit_intercept ? 1 : 0);
  // A mean of 0 and a scale of 1 leave a column unchanged, which is what a disabled centring or
  // scaling option should produce.
  std::vector<double> mean(p, 0.0), scale(p, 1.0);
  std::vector<long double> xn(static_cast<std::size_t>(n * p));
  for (index_t j = 0; j < c; ++j) {
    long double s = 0;
    for (index_t i = 0; i < n; ++i) s += d.x[i + j * n];
    // Without centring, the sum is computed but discarded and mean[j] stays 0.
    if (o.center_features) mean[j] = static_cast<double>(s / n);
    long double ss = 0;
    for (index_t i = 0; i < n; ++i) ss += (d.x[i + j * n] - mean[j]) * (d.x[i + j * n] - mean[j]);
    // The scale is the root of the sum of squares, not divided by n, so each scaled column has
    // unit Euclidean norm. For example, values 1 and 3 centred on 2 give ss = 2 and entries of
    // plus or minus 1/sqrt(2). A constant centred column, with ss = 0, keeps scale 1.
    if (o.scale_features && ss > 0) scale[j] = static_cast<double>(std::sqrt(ss));
    for (index_t i = 0; i < n; ++i) xn[i + j * n] = (d.x[i + j * n] - mean[j]) / scale[j];
  }
  if (o.fit_intercept) {
    // The constant column is 1/sqrt(n), which also has unit norm; for n = 48 each entry is
    // 1/sqrt(48). mean[c] stays 0.
    scale[c] = std::sqrt(static_cast<double>(n));
    for (index_t i = 0; i < n; ++i) xn[i + c * n] = 1.0L / scale[c];
  }
  long double ym = 0, ys = 0;
  // With centre_target off, ym stays 0 and ys is the raw sum of squares.
  if (o.center_target) {
    for (double v : d.y) ym += v;
    ym /= n;
  }
  for (double v : d.y) ys += (v - ym) * (v - ym);
  // t is the target norm used for scaling; it is 1 when scaling is off or when every shifted
  // target is zero.
  const long double t = o.scale_target && ys > 0 ? std::sqrt(ys) : 1.0L;

  std::vector<long double> a(static_cast<std::size_t>(p * p)), b(static_cast<std::size_t>(p));
  // Builds the normal equations a = Xn^T Xn and b = Xn^T (y - ym) / t.
  for (index_t j = 0; j < p; ++j) {
    for (index_t k = 0; k < p; ++k) {
      long double s = 0;
      for (index_t i = 0; i < n; ++i) s += xn[i + j * n] * xn[i + k * n];
      a[j * p + k] = s;
    }
    long double s = 0;
    for (index_t i = 0; i < n; ++i) s += xn[i + j * n] * ((d.y[i] - ym) / t);
    b[j] = s;
  }
  // The penalty added to the diagonal is lambda[j] squared, so a hyperparameter's sign does not
  // matter. When the intercept is unpenalized, lambda has c entries and the last column, c, gets
  // nothing.
  for (std::size_t j = 0; j < lambda.size(); ++j)
    a[j * p + j] += static_cast<long double>(lambda[j]) * lambda[j];
  const std::vector<double> w = solve(a, b);

  linear_fit fit;
  fit.normalized_weights = w;
  fit.intercept = static_cast<double>(ym);
  for (index_t j = 0; j < p; ++j) {
    // Undoes both scalings: a normalized weight of w becomes w * t / scale[j] in input units.
    fit.weights.push_back(static_cast<double>(w[j] * t / scale[j]));
    // Subtracts weight times mean to fold feature centring into the intercept; this term is 0 for
    // the constant column and for uncentred features.
    fit.intercept -= fit.weights[j] * mean[j];
  }
  // In input units the constant column is 1 (its scaled value times its scale), so its weight adds
  // straight into the intercept.
  if (o.fit_intercept) fit.intercept += fit.weights.back();
  return fit;
}

// Copies views into vectors so that EXPECT_EQ can compare and print them.
std::vector<double> to_vector(n_array_view<const double, 1> v) { return {v.begin(), v.end()}; }
std::vector<index_t> to_vector(n_array_view<const index_t, 1> v) { return {v.begin(), v.end()}; }

// Iterates over a.size(), so b must be at least as long as a.
double max_abs_difference(const std::vector<double>& a, const std::vector<double>& b) {
  double m = 0.0;
  for (std::size_t i = 0; i < a.size(); ++i) m = std::max(m, std::fabs(a[i] - b[i]));
  return m;
}

// True when the lower triangle of h (k x k) has a Cholesky factorization.
bool positive_definite(n_array_view<const double, 2, symmetric_structure> h) {
  // l is the column-major lower Cholesky factor; only entries h(i, j) with i >= j are read.
  const index_t k = h.rows();
  std::vector<double> l(static_cast<std::size_t>(k * k), 0.0);
  for (index_t j = 0; j < k; ++j) {
    double d = h(j, j);
    for (index_t m = 0; m < j; ++m) d -= l[j + m * k] * l[j + m * k];
    // Written as !(d > 0) so that a NaN pivot also fails.
    if (!(d > 0)) return false;
    l[j + j * k] = std::sqrt(d);
    for (index_t i = j + 1; i < k; ++i) {
      double s = h(i, j);
      for (index_t m = 0; m < j; ++m) s -= l[i + m * k] * l[j + m * k];
      l[i + j * k] = s / l[j + j * k];
    }
  }
  return true;
}

// make_options turns none into no fitted intercept and penalized into regularize_intercept.
enum class intercept_kind { none, unpenalized, penalized };
// num_groups is not a variable_grouping_mode; run_fit maps it to fit_with_num_groups with
// requested_groups.
enum class grouping_kind { none, all, feature_bias, num_groups };

struct fit_case {
  ridge_regression_score score;
  grouping_kind grouping;
  intercept_kind intercept;
};

// Indexes each name array by its enumerator's underlying value, so the arrays must follow the
// enumerators' declaration order.
std::string describe(const fit_case& c) {
  static const char* scores[] = {"loocv", "gcv", "range_risk"};
  static const char* groupings[] = {"none", "all", "feature_bias", "num_groups"};
  static const char* intercepts[] = {"no intercept", "unpenalized intercept",
                                     "penalized intercept"};
  return std::string(scores[static_cast<int>(c.score)]) + " / " +
         groupings[static_cast<int>(c.grouping)] + " / " +
         intercepts[static_cast<int>(c.intercept)];
}

ridge_regression_model_options make_options(ridge_regression_score score,
                                            variable_grouping_mode mode, intercept_kind intercept) {
  ridge_regression_model_options o;
  o.score = score;
  o.grouping_mode = mode;
  // Features are centred only when there is an intercept to absorb their means. The target is
  // never centred but is always scaled, and closed_form_fit mirrors this.
  const bool fit_intercept = intercept != intercept_kind::none;
  o.normalizer_options = {.center_target = false,
                          .center_features = fit_intercept,
                          .fit_intercept = fit_intercept,
                          .scale_target = true,
                          .scale_features = true};
  o.regularize_intercept = intercept == intercept_kind::penalized;
  return o;
}

constexpr index_t requested_groups = 2;

ridge_regression_model run_fit(const fit_case& c, const data_set& d) {
  const variable_grouping_mode mode = c.grouping == grouping_kind::all ? variable_grouping_mode::all
                                      : c.grouping == grouping_kind::feature_bias
                                          ? variable_grouping_mode::feature_bias
                                          : variable_grouping_mode::none;
  const ridge_regression_model_descriptor descriptor(make_options(c.score, mode, c.intercept));
  if (c.grouping == grouping_kind::num_groups)
    return descriptor.fit_with_num_groups(d.targets(), requested_groups, d.features());
  // An empty groups view asks the descriptor to derive the grouping from grouping_mode.
  return descriptor.fit(d.targets(), {}, d.features());
}

class RidgeFitTableTest : public ::testing::TestWithParam<fit_case> {};

// The returned weights are the penalized fit at the returned hyperparameters,
// the search ended at a minimum of the criterion, and predict is X w + b.
TEST_P(RidgeFitTableTest, FitsTheClosedFormAtAMinimum) {
  const fit_case c = GetParam();
  const data_set d = make_data(48, 1234);
  const ridge_regression_model model = run_fit(c, d);
  // The mode is irrelevant here: only normalizer_options are read from o, by closed_form_fit and
  // the normalizer.
  const auto o = make_options(c.score, variable_grouping_mode::none, c.intercept);
  const bool fit_intercept = c.intercept != intercept_kind::none;
  const index_t p = d.cols + (fit_intercept ? 1 : 0);
  // Counts penalized variables: an unpenalized intercept has no hyperparameter, so with 4 features
  // it is 4, and 5 only for a penalized intercept.
  const index_t num_variables = d.cols + (c.intercept == intercept_kind::penalized ? 1 : 0);
  const bool grouped = c.grouping != grouping_kind::none;

  // Shapes and bookkeeping.
  ASSERT_EQ(model.weights().size(), p);
  ASSERT_EQ(model.hyperparameters().size(), num_variables);
  EXPECT_EQ(model.fit_intercept(), fit_intercept);
  EXPECT_EQ(model.score(), model.result().value);
  const auto groups = to_vector(model.groups());
  if (grouped) {
    ASSERT_EQ(static_cast<index_t>(groups.size()), num_variables);
    // k is the number of distinct penalties the optimizer searched over.
    const index_t k = model.result().x.size();
    // Group ids must run 0 to k - 1, so the largest one is k - 1.
    EXPECT_EQ(*std::max_element(groups.begin(), groups.end()), k - 1);
    for (index_t v = 0; v < num_variables; ++v)
      EXPECT_EQ(model.hyperparameters()[v], model.result().x[groups[v]]);
    // feature_bias splits features and intercept only when the intercept is penalized; otherwise,
    // like all, it leaves a single group.
    const index_t expected_k = c.grouping == grouping_kind::num_groups ? requested_groups
                               : c.grouping == grouping_kind::feature_bias &&
                                       c.intercept == intercept_kind::penalized
                                   ? 2
                                   : 1;
    EXPECT_EQ(k, expected_k);
  } else {
    // Without grouping, the groups vector has p entries, one per normalized column, each in its
    // own group.
    ASSERT_EQ(static_cast<index_t>(groups.size()), p);
    for (index_t j = 0; j < p; ++j) EXPECT_EQ(groups[j], j);
    EXPECT_EQ(to_vector(model.hyperparameters()), to_vector(model.result().x));
  }

  // Weights and intercept against an independent solve.
  const linear_fit expected = closed_form_fit(d, o.normalizer_options,
                                              to_vector(model.hyperparameters()));
  const auto weights = to_vector(model.weights());
  // The tolerance is relative to the largest expected weight, with a floor of 1.
  double size = 1.0;
  for (double w : expected.weights) size = std::max(size, std::fabs(w));
  EXPECT_LT(max_abs_difference(weights, expected.weights), 1e-10 * size);
  EXPECT_NEAR(model.intercept(), expected.intercept, 1e-10 * (size + std::fabs(expected.intercept)));

  // The search converged to a minimum: small scaled gradient, positive
  // definite Hessian, both recomputed at the returned point.
  const optimization_result& r = model.result();
  EXPECT_TRUE(r.within_tolerance);
  // The criterion recomputed as the fit computes it: with the kit at one thread.
  const reproducible_fit_blas hold(d.features().cols());
  EXPECT_TRUE(r.hessian_positive_definite);
  // Every returned hyperparameter must be nonzero; the finite-difference step below is
  // proportional to |x[i]| and would otherwise be 0.
  for (index_t i = 0; i < r.x.size(); ++i) EXPECT_GT(std::fabs(r.x[i]), 0.0);
  const regression_model_normalizer normalizer(o.normalizer_options, d.targets(), d.features());
  std::shared_ptr<second_order_objective> criterion =
      make_ridge_objective(c.score, normalizer, d.targets(), d.features());
  if (grouped)
    criterion = std::make_shared<grouped_variable_objective>(n_array<index_t, 1>(model.groups()),
                                                             criterion);
  const index_t k = r.x.size();
  double value = 0.0;
  n_array<double, 1> gradient(k);
  n_array<double, 2, symmetric_structure> hessian(k, k);
  ASSERT_TRUE(criterion->compute_value_gradient_and_hessian(r.x, value, gradient, hessian));
  EXPECT_EQ(value, r.value);
  for (index_t i = 0; i < k; ++i) {
    ASSERT_GT(hessian(i, i), 0.0);
    // Dividing by the square root of the Hessian diagonal makes the check independent of units.
    // Scaling x[i] by c divides the gradient by c and the Hessian diagonal by c squared, leaving
    // the ratio unchanged.
    EXPECT_LT(std::fabs(gradient[i]) / std::sqrt(hessian(i, i)), 1e-3) << "entry " << i;
  }
  EXPECT_TRUE(positive_definite(hessian));
  // Central differences of the value agree with that gradient, so the
  // stationarity above is not an artefact of the analytic derivative.
  for (index_t i = 0; i < k; ++i) {
    n_array<double, 1> xp(r.x), xm(r.x);
    // The step is relative, 1e-5 of |x[i]|, so it tracks the hyperparameter's magnitude.
    const double h = 1e-5 * std::fabs(r.x[i]);
    xp[i] += h;
    xm[i] -= h;
    double fp = 0.0, fm = 0.0;
    ASSERT_TRUE(criterion->compute_value(xp, fp));
    ASSERT_TRUE(criterion->compute_value(xm, fm));
    const double fd = (fp - fm) / (2 * h);
    EXPECT_NEAR(fd, gradient[i], 1e-5 * (std::fabs(value) + 1.0) / std::fabs(r.x[i]) + 1e-6)
        << "entry " << i;
  }

  // predict = X w + intercept over the feature weights.
  const data_set fresh = make_data(7, 99);
  n_array<double, 1> out(fresh.rows);
  model.predict(fresh.features(), out);
  for (index_t i = 0; i < fresh.rows; ++i) {
    double expected_prediction = model.intercept();
    // Only the first cols weights multiply features; the constant column's weight is already
    // inside intercept().
    for (index_t j = 0; j < fresh.cols; ++j)
      expected_prediction += fresh.x[i + j * fresh.rows] * model.weights()[j];
    EXPECT_NEAR(out[i], expected_prediction, 1e-12 * (1.0 + std::fabs(expected_prediction)));
  }
}

// 3 scores x 4 groupings x 3 intercepts gives 36 parameter rows.
std::vector<fit_case> all_fit_cases() {
  std::vector<fit_case> cases;
  for (auto s : {ridge_regression_score::loocv, ridge_regression_score::gcv,
                 ridge_regression_score::range_risk})
    for (auto g : {grouping_kind::none, grouping_kind::all, grouping_kind::feature_bias,
                   grouping_kind::num_groups})
      for (auto i : {intercept_kind::none, intercept_kind::unpenalized, intercept_kind::penalized})
        cases.push_back({s, g, i});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(ScoreGroupingIntercept, RidgeFitTableTest,
                         ::testing::ValuesIn(all_fit_cases()),
                         [](const ::testing::TestParamInfo<fit_case>& info) {
                           std::string name = describe(info.param);
                           // gtest names allow only alphanumerics and underscores, so "loocv /
                           // none / no intercept" becomes "loocv___none___no_intercept".
                           for (char& ch : name)
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           return name;
                         });

// Every comparison is exact, so two fits must agree bit for bit, not merely within a tolerance.
void expect_same_fit(const ridge_regression_model& a, const ridge_regression_model& b) {
  EXPECT_EQ(to_vector(a.weights()), to_vector(b.weights()));
  EXPECT_EQ(a.intercept(), b.intercept());
  EXPECT_EQ(to_vector(a.hyperparameters()), to_vector(b.hyperparameters()));
  EXPECT_EQ(to_vector(a.groups()), to_vector(b.groups()));
  EXPECT_EQ(to_vector(a.result().x), to_vector(b.result().x));
  EXPECT_EQ(a.score(), b.score());
}

TEST(RidgeNumGroupsTest, ExtremeGroupCountsMatchNoneAndAll) {
  const data_set d = make_data(40, 5);
  for (auto score : {ridge_regression_score::loocv, ridge_regression_score::gcv,
                     ridge_regression_score::range_risk})
    for (auto intercept :
         {intercept_kind::none, intercept_kind::unpenalized, intercept_kind::penalized}) {
      const index_t num_variables = d.cols + (intercept == intercept_kind::penalized ? 1 : 0);
      const ridge_regression_model_descriptor none(
          make_options(score, variable_grouping_mode::none, intercept));
      const ridge_regression_model_descriptor all(
          make_options(score, variable_grouping_mode::all, intercept));
      const auto separate = none.fit(d.targets(), {}, d.features());
      const auto shared = all.fit(d.targets(), {}, d.features());
      // Asking for at least as many groups as variables, even 2^32, must reproduce the fit with a
      // separate penalty per variable; index_t{1} << 32 needs index_t wider than 32 bits.
      for (index_t k : {num_variables, num_variables + 1, index_t{1} << 32}) {
        SCOPED_TRACE(k);
        // The all descriptor is used, so the requested group count overrides its grouping mode.
        expect_same_fit(all.fit_with_num_groups(d.targets(), k, d.features()), separate);
      }
      // Conversely, one group must reproduce the shared-penalty fit.
      expect_same_fit(none.fit_with_num_groups(d.targets(), 1, d.features()), shared);
    }
}

TEST(RidgeNumGroupsTest, InitializerIsAskedForOneValueThenForTheGroups) {
  const data_set d = make_data(40, 6);
  std::vector<index_t> sizes;
  auto o = make_options(ridge_regression_score::gcv, variable_grouping_mode::all,
                        intercept_kind::unpenalized);
  // Records each start vector's length and fills it with 0.3.
  o.initializer = [&sizes](n_array_view<double, 1> x0) {
    sizes.push_back(x0.size());
    std::fill(x0.begin(), x0.end(), 0.3);
  };
  const ridge_regression_model_descriptor descriptor(std::move(o));
  const auto model = descriptor.fit_with_num_groups(d.targets(), 3, d.features());
  // fit_with_num_groups starts two searches: first with a single shared penalty, then with one
  // value per group.
  ASSERT_EQ(sizes.size(), 2u);
  EXPECT_EQ(sizes[0], 1);
  EXPECT_EQ(sizes[1], model.result().x.size());
  // The grouped stage may end with fewer groups than requested; with 3 requested, 2 or 3 is
  // accepted.
  EXPECT_LE(sizes[1], 3);
  EXPECT_GE(sizes[1], 2);
}

// The groups of a num_groups fit are the optimal grouping of the squared
// penalized weights of the fit with one shared penalty (an unpenalized
// intercept weight left out).
TEST(RidgeNumGroupsTest, GroupsFollowTheSquaredWeightsOfTheSharedFit) {
  const data_set d = make_data(48, 21);
  for (auto score : {ridge_regression_score::loocv, ridge_regression_score::gcv,
                     ridge_regression_score::range_risk})
    for (auto intercept : {intercept_kind::none, intercept_kind::unpenalized,
                           intercept_kind::penalized}) {
      const auto o = make_options(score, variable_grouping_mode::all, intercept);
      const ridge_regression_model_descriptor descriptor(
          make_options(score, variable_grouping_mode::all, intercept));
      const auto shared = descriptor.fit(d.targets(), {}, d.features());
      const auto stage_one =
          closed_form_fit(d, o.normalizer_options, to_vector(shared.hyperparameters()));
      // An unpenalized intercept has no hyperparameter, so num_variables is 4 and the constant
      // column, stored last, drops out of squared.
      const index_t num_variables = shared.hyperparameters().size();
      for (index_t k : {2, 3}) {
        std::vector<double> squared;
        for (index_t j = 0; j < num_variables; ++j)
          squared.push_back(stage_one.normalized_weights[j] * stage_one.normalized_weights[j]);
        std::vector<index_t> expected(squared.size());
        // optimal_grouping writes the expected group of each variable into expected.
        ridge_regression_detail::optimal_grouping({squared.data(), num_variables}, k,
                                                  {expected.data(), num_variables});
        const auto model = descriptor.fit_with_num_groups(d.targets(), k, d.features());
        EXPECT_EQ(to_vector(model.groups()), expected);
      }
    }
}

TEST(RidgeDescriptorTest, FillsDefaultsAndEmptiesTheOptions) {
  auto o = make_options(ridge_regression_score::loocv, variable_grouping_mode::none,
                        intercept_kind::unpenalized);
  // An explicit optimizer is passed in so that the test can check the descriptor keeps that same
  // object.
  o.optimizer = make_trust_region_optimizer({});
  const trust_region_optimizer* given = o.optimizer.get();
  const ridge_regression_model_descriptor descriptor(std::move(o));
  // Construction moves from o, leaving its optimizer null and its initializer empty.
  EXPECT_EQ(o.optimizer, nullptr);
  EXPECT_FALSE(o.initializer);
  EXPECT_EQ(&descriptor.optimizer(), given);
  ASSERT_TRUE(descriptor.initializer());
  std::vector<double> x0(3, -1.0);
  // The default initializer overwrites every entry, here three -1 values, with 0.1.
  descriptor.initializer()({x0.data(), 3});
  EXPECT_EQ(x0, std::vector<double>(3, 0.1));
}

// With an unpenalized intercept, feature_bias has only the feature group, so it must match all
// exactly.
TEST(RidgeDescriptorTest, FeatureBiasWithoutRegularizedInterceptIsAll) {
  const data_set d = make_data(30, 8);
  const ridge_regression_model_descriptor feature_bias(make_options(
      ridge_regression_score::gcv, variable_grouping_mode::feature_bias, intercept_kind::unpenalized));
  const ridge_regression_model_descriptor all(make_options(
      ridge_regression_score::gcv, variable_grouping_mode::all, intercept_kind::unpenalized));
  expect_same_fit(feature_bias.fit(d.targets(), {}, d.features()),
                  all.fit(d.targets(), {}, d.features()));
}

TEST(RidgeDescriptorTest, GivenGroupsAreUsedAndChecked) {
  const data_set d = make_data(30, 9);
  const ridge_regression_model_descriptor descriptor(make_options(
      ridge_regression_score::loocv, variable_grouping_mode::all, intercept_kind::unpenalized));
  // Features 0 and 2 share group 1, and features 1 and 3 share group 0.
  const std::vector<index_t> groups{1, 0, 1, 0};
  const auto model = descriptor.fit(d.targets(), {groups.data(), 4}, d.features());
  EXPECT_EQ(to_vector(model.groups()), groups);
  EXPECT_EQ(model.result().x.size(), 2);
  EXPECT_EQ(model.hyperparameters()[0], model.hyperparameters()[2]);

  const std::vector<index_t> short_groups{0, 0, 0};
  // Ids 0 and 2 skip 1, so the ids are not contiguous and are rejected.
  const std::vector<index_t> gap{0, 2, 0, 2};
  try {
    descriptor.fit(d.targets(), {short_groups.data(), 3}, d.features());
    ADD_FAILURE() << "short grouping accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "variable groupings not sized correct");
  }
  try {
    descriptor.fit(d.targets(), {gap.data(), 4}, d.features());
    ADD_FAILURE() << "grouping with a gap accepted";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "variable groupings not correct");
  }
}

// Every rejection: the message, and no scratch memory left behind.
void expect_runtime_error(const std::function<void()>& fit, const std::string& message) {
  // The arena usage is snapshotted before the call, so any scratch memory the failing fit leaves
  // behind shows up as a difference.
  const std::size_t used = scoped_allocator::arena_used();
  try {
    fit();
    ADD_FAILURE() << "expected \"" << message << "\"";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()), message);
  }
  EXPECT_EQ(scoped_allocator::arena_used(), used);
}

TEST(RidgeDescriptorTest, RejectsUnusableData) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (auto score : {ridge_regression_score::loocv, ridge_regression_score::gcv,
                     ridge_regression_score::range_risk}) {
    const ridge_regression_model_descriptor descriptor(
        make_options(score, variable_grouping_mode::none, intercept_kind::unpenalized));
    // Each bad input is tried through fit, fit_with_num_groups and make_objective, which must all
    // reject it with the same message.
    const auto fits = [&descriptor](const data_set& d) {
      return std::vector<std::function<void()>>{
          [&] { descriptor.fit(d.targets(), {}, d.features()); },
          [&] { descriptor.fit_with_num_groups(d.targets(), 2, d.features()); },
          [&] { descriptor.make_objective(d.targets(), {}, d.features()); }};
    };
    for (double bad : {nan, inf, -inf}) {
      data_set d = make_data(20, 1);
      // Index 7 is row 7 of column 0.
      d.x[7] = bad;
      for (const auto& f : fits(d)) expect_runtime_error(f, "feature_matrix has non-finite entries");
      d = make_data(20, 1);
      // Index 19 is the last target of the 20 rows.
      d.y[19] = bad;
      for (const auto& f : fits(d)) expect_runtime_error(f, "target_vector has non-finite entries");
    }
    // 4 features + intercept column = 5 normalized columns on 4 rows; and no rows.
    for (index_t rows : {4, 0}) {
      const data_set d = make_data(rows, 2);
      for (const auto& f : fits(d))
        expect_runtime_error(f, "number of features must be less than the number of data points");
    }
    const data_set d = make_data(20, 3);
    // The view holds one fewer target than there are feature rows.
    const n_array_view<const double, 1> short_targets(d.y.data(), d.rows - 1);
    for (const auto& f : std::vector<std::function<void()>>{
             [&] { descriptor.fit(short_targets, {}, d.features()); },
             [&] { descriptor.fit_with_num_groups(short_targets, 2, d.features()); },
             [&] { descriptor.make_objective(short_targets, {}, d.features()); }})
      expect_runtime_error(f, "feature_matrix and target_vector are mismatched");
  }
}

// Features of scale 2^-1030 leave the normalized problem untouched, but its
// weights, divided by that scale, pass the largest double in input units: a
// model holding them would predict NaN, so the fit fails instead.
TEST(RidgeDescriptorTest, WeightsBeyondTheLargestDoubleFailTheFit) {
  data_set d = make_data(30, 5);
  // Multiplying by a power of two rescales each entry exactly, barring underflow, so the scaled
  // problem is unchanged.
  for (double& v : d.x) v *= 0x1p-1030;
  for (auto score : {ridge_regression_score::loocv, ridge_regression_score::gcv,
                     ridge_regression_score::range_risk}) {
    const ridge_regression_model_descriptor descriptor(
        make_options(score, variable_grouping_mode::none, intercept_kind::unpenalized));
    expect_runtime_error([&] { descriptor.fit(d.targets(), {}, d.features()); },
                         "the fitted weights are not finite");
    // A single group fails the same way, so the check also runs on the fit_with_num_groups path.
    expect_runtime_error([&] { descriptor.fit_with_num_groups(d.targets(), 1, d.features()); },
                         "the fitted weights are not finite");
  }
}

TEST(RidgeDescriptorTest, RangeRiskRejectsAZeroColumnBeforeTheInitializer) {
  data_set d = make_data(20, 4);
  // With 20 rows, entries 20 to 39 are all of column 1, which becomes zero; with no intercept
  // nothing is centred.
  std::fill(d.x.begin() + 20, d.x.begin() + 40, 0.0);
  auto o = make_options(ridge_regression_score::range_risk, variable_grouping_mode::none,
                        intercept_kind::none);
  bool called = false;
  o.initializer = [&called](n_array_view<double, 1> x0) {
    called = true;
    std::fill(x0.begin(), x0.end(), 0.1);
  };
  const ridge_regression_model_descriptor descriptor(std::move(o));
  expect_runtime_error([&] { descriptor.fit(d.targets(), {}, d.features()); },
                       "feature_matrix has linear dependent columns");
  // The dependent column must be found before any start value is requested.
  EXPECT_FALSE(called);
}

// A start value of 0 or one that is not finite lies outside every
// criterion's domain: the search cannot start and says so.
TEST(RidgeDescriptorTest, UndefinedStartPointReachesTheCaller) {
  const data_set d = make_data(30, 10);
  for (auto score : {ridge_regression_score::loocv, ridge_regression_score::gcv,
                     ridge_regression_score::range_risk})
    for (double start : {0.0, std::numeric_limits<double>::quiet_NaN(),
                         std::numeric_limits<double>::infinity()})
      for (auto mode : {variable_grouping_mode::none, variable_grouping_mode::all}) {
        SCOPED_TRACE(start);
        auto o = make_options(score, mode, intercept_kind::unpenalized);
        // Only the last entry gets the tested start. Under none that is the last feature's
        // hyperparameter; under all it is the single shared value. fit_with_num_groups' first
        // call, of size 1, receives it.
        o.initializer = [start](n_array_view<double, 1> x0) {
          std::fill(x0.begin(), x0.end(), 0.5);
          x0[x0.size() - 1] = start;
        };
        const ridge_regression_model_descriptor descriptor(std::move(o));
        const std::size_t used = scoped_allocator::arena_used();
        EXPECT_THROW(descriptor.fit(d.targets(), {}, d.features()), optimizer_undefined_error);
        EXPECT_THROW(descriptor.fit_with_num_groups(d.targets(), 2, d.features()),
                     optimizer_undefined_error);
        // The undefined-start error must still close every scratch scope.
        EXPECT_EQ(scoped_allocator::arena_used(), used);
      }
}

struct initializer_failure {};

// An initializer that throws on its n-th call aborts the fit wherever that
// call happens, with every scratch scope closed.
TEST(RidgeDescriptorTest, ThrowingInitializerLeavesNothingBehind) {
  const data_set d = make_data(30, 11);
  // The first call is the shared-penalty start and the second is the grouped start, so each
  // stage's failure path is exercised.
  for (int fail_at : {1, 2}) {
    int calls = 0;
    auto o = make_options(ridge_regression_score::loocv, variable_grouping_mode::all,
                          intercept_kind::unpenalized);
    o.initializer = [&calls, fail_at](n_array_view<double, 1> x0) {
      if (++calls == fail_at) throw initializer_failure{};
      std::fill(x0.begin(), x0.end(), 0.1);
    };
    const ridge_regression_model_descriptor descriptor(std::move(o));
    const std::size_t used = scoped_allocator::arena_used();
    EXPECT_THROW(descriptor.fit_with_num_groups(d.targets(), 2, d.features()), initializer_failure);
    // No further initializer call happens after the throw.
    EXPECT_EQ(calls, fail_at);
    EXPECT_EQ(scoped_allocator::arena_used(), used);
  }
}

TEST(RidgeDescriptorTest, RejectsFewerThanOneGroup) {
  const data_set d = make_data(20, 12);
  const ridge_regression_model_descriptor descriptor(make_options(
      ridge_regression_score::gcv, variable_grouping_mode::all, intercept_kind::unpenalized));
  expect_runtime_error([&] { descriptor.fit_with_num_groups(d.targets(), 0, d.features()); },
                       "number of groups must be at least 1");
}

TEST(RidgeDescriptorTest, MakeObjectiveCountsTheInterceptAsRegularized) {
  const data_set d = make_data(30, 13);
  // With an unpenalized intercept, make_objective still treats it as a variable: none gives 4
  // features plus the intercept, and feature_bias gives a feature group and an intercept group.
  for (auto [mode, expected] : std::vector<std::pair<variable_grouping_mode, index_t>>{
           {variable_grouping_mode::none, 5},
           {variable_grouping_mode::all, 1},
           {variable_grouping_mode::feature_bias, 2}}) {
    const ridge_regression_model_descriptor descriptor(
        make_options(ridge_regression_score::gcv, mode, intercept_kind::unpenalized));
    auto [dimension, objective] = descriptor.make_objective(d.targets(), {}, d.features());
    EXPECT_EQ(dimension, expected);
    // Every variable is set to 0.4, a positive point where the objective must give a finite value.
    std::vector<double> x(static_cast<std::size_t>(dimension), 0.4);
    double value = 0.0;
    EXPECT_TRUE(objective->compute_value({x.data(), dimension}, value));
    EXPECT_TRUE(std::isfinite(value));
  }
}

// A model without feature columns still fits the intercept (the mean).
TEST(RidgeDescriptorTest, InterceptOnlyModel) {
  data_set d = make_data(10, 14);
  // Zero columns with empty storage: only the intercept is left to fit.
  d.cols = 0;
  d.x.clear();
  const ridge_regression_model_descriptor descriptor(make_options(
      ridge_regression_score::loocv, variable_grouping_mode::all, intercept_kind::unpenalized));
  const auto model = descriptor.fit(d.targets(), {}, d.features());
  double mean = 0.0;
  // Dividing each term by 10 sums the mean of the 10 targets.
  for (double v : d.y) mean += v / 10;
  EXPECT_NEAR(model.intercept(), mean, 1e-12);
  n_array<double, 1> out(3);
  // A null data pointer with 0 columns is used for prediction, so predict must not read feature
  // data and must return the intercept for each of the 3 rows.
  model.predict(n_array_view<const double, 2>(nullptr, 3, 0), out);
  for (index_t i = 0; i < 3; ++i) EXPECT_NEAR(out[i], mean, 1e-12);
}

// Without feature columns a regularized intercept is the only variable: every
// grouping mode gives it group 0 and one hyperparameter, as "all" does.
TEST(RidgeDescriptorTest, InterceptOnlyModelWithRegularizedInterceptHasOneGroup) {
  data_set d = make_data(10, 15);
  d.cols = 0;
  d.x.clear();
  for (auto score : {ridge_regression_score::loocv, ridge_regression_score::gcv,
                     ridge_regression_score::range_risk}) {
    const ridge_regression_model_descriptor all(
        make_options(score, variable_grouping_mode::all, intercept_kind::penalized));
    const auto expected = all.fit(d.targets(), {}, d.features());
    ASSERT_EQ(expected.result().x.size(), 1);
    EXPECT_EQ(to_vector(expected.groups()), std::vector<index_t>{0});
    const ridge_regression_model_descriptor feature_bias(
        make_options(score, variable_grouping_mode::feature_bias, intercept_kind::penalized));
    expect_same_fit(feature_bias.fit(d.targets(), {}, d.features()), expected);
    // make_objective agrees: the penalized intercept is the only dimension.
    auto [dimension, objective] = feature_bias.make_objective(d.targets(), {}, d.features());
    EXPECT_EQ(dimension, 1);
  }
}

}  // namespace
}  // namespace norla::model
