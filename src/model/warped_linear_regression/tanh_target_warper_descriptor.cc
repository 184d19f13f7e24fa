#include "model/warped_linear_regression/tanh_target_warper_descriptor.h"

#include <algorithm>
#include <cmath>
#include <memory_resource>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/blas.h"
#include "common/neumaier_sum.h"
#include "common/scoped_allocator.h"
#include "model/warped_linear_regression/tanh_target_warper.h"

namespace norla::model {
namespace tanh_warper_detail {
namespace {

constexpr index_t parameters_per_step = 3;
constexpr index_t second_derivatives_per_step = 6;
// Targets whose log-derivative gradients are gathered for one rank update,
// and whose raw terms are added to the column sums at once.
constexpr index_t targets_per_block = 256;

void check_parameter_count(n_array_view<const double, 1> parameters, index_t num_steps) {
  if (parameters.size() % parameters_per_step != 0 ||
      parameters.size() / parameters_per_step != num_steps)
    throw std::runtime_error("parameters are incorrect size");
}

void check_extents(bool matches, const char* message) {
  if (!matches) throw std::runtime_error(message);
}

// Products of one step's (a, b, c) used per target. With v = u + c,
// t = tanh(b² v), e = 1 − t², the step adds a² b² e to D = f'(u), whose
// derivatives are
//   ∂D/∂a = 2a b² e
//   ∂D/∂b = 2a² b e − 4a² b³ v t e
//   ∂D/∂c = −2a² b⁴ t e
// and, within the step,
//   ∂²D/∂a²   = 2b² e
//   ∂²D/∂a∂b  = 4ab e − 8ab³ v t e
//   ∂²D/∂a∂c  = −4ab⁴ t e
//   ∂²D/∂b²   = 2a² e − 20a²b² v t e − 8a²b⁴ v² e² + 16a²b⁴ v² t² e
//   ∂²D/∂b∂c  = −8a²b³ t e − 4a²b⁵ v e² + 8a²b⁵ v t² e
//   ∂²D/∂c²   = −2a²b⁶ e² + 4a²b⁶ t² e.
struct step_constants {
  explicit step_constants(const double* theta)
      : a(theta[0]),
        b(theta[1]),
        c(theta[2]),
        a2(a * a),
        b2(b * b),
        a2b2(a2 * b2),
        two_a(2.0 * a),
        two_a2b(2.0 * a2 * b),
        two_ab2(2.0 * a * b2),
        four_a2b3(4.0 * a2 * b2 * b),
        minus_two_a2b4(-2.0 * a2b2 * b2) {}

  // The scales of the six within-step second derivatives of z, in the pair
  // order of latent_hessian: 2, 4ab, 2ab², 2a², 2a²b, −2a²b⁴.
  void second_derivative_scales(double* scales) const {
    scales[0] = 2.0;
    scales[1] = 2.0 * two_a * b;
    scales[2] = two_ab2;
    scales[3] = 2.0 * a2;
    scales[4] = two_a2b;
    scales[5] = minus_two_a2b4;
  }

  double a, b, c;
  double a2, b2, a2b2;
  double two_a;           // 2a
  double two_a2b;         // 2a²b
  double two_ab2;         // 2ab²
  double four_a2b3;       // 4a²b³
  double minus_two_a2b4;  // −2a²b⁴
};

std::pmr::vector<step_constants> make_step_constants(n_array_view<const double, 1> parameters,
                                                     index_t num_steps,
                                                     std::pmr::memory_resource* resource) {
  std::pmr::vector<step_constants> steps(resource);
  steps.reserve(static_cast<std::size_t>(num_steps));
  for (index_t k = 0; k < num_steps; ++k)
    steps.emplace_back(parameters.data() + parameters_per_step * k);
  return steps;
}

// Subtracts each column's mean, then scales it.
void center_and_scale_column(double* column, index_t rows, double mean, double scale) {
  for (index_t i = 0; i < rows; ++i) column[i] = (column[i] - mean) * scale;
}

// z_i = u_i + Σ_k (t_ik − m_k) a_k², the steps added in turn, from the n x K
// column-major tanh values.
void write_latent_targets(n_array_view<const double, 1> targets,
                          std::span<const step_constants> steps, const double* tanh_values,
                          n_array_view<const double, 1> step_means,
                          n_array_view<double, 1> latent_targets) {
  const index_t n = targets.size();
  for (index_t i = 0; i < n; ++i) latent_targets[i] = targets[i];
  for (std::size_t k = 0; k < steps.size(); ++k) {
    const double* t = tanh_values + static_cast<index_t>(k) * n;
    const double mean = step_means[static_cast<index_t>(k)];
    const double a2 = steps[k].a2;
    for (index_t i = 0; i < n; ++i) latent_targets[i] += (t[i] - mean) * a2;
  }
}

// Raw terms per target and step: the first-order ones t, v e, e, and the
// second-order ones that are not among them, v e − 4b² v² t e, e − 2b² v t e,
// t e. Within a step, the second derivatives of z in the pair order
// (a,a), (a,b), (a,c), (b,b), (b,c), (c,c) are these six raw terms centred on
// their means and scaled.
constexpr index_t first_order_terms_per_step = 3;
constexpr index_t second_order_terms_per_step = 3;

// Two adjacent targets in the lanes of one SSE2 register. Each lane sees the
// operations of one target alone (the build contracts nothing into fused
// operations, and the tanh of every lane is the scalar library call), so a
// pair gives bit for bit what two single targets give, for one instruction.
using target_pair = double __attribute__((vector_size(16)));

template <class T>
constexpr index_t lanes = 1;
template <>
constexpr index_t lanes<target_pair> = 2;

inline double lane(double x, index_t) { return x; }
inline double lane(const target_pair& x, index_t l) { return x[l]; }
inline void set_lane(double& x, index_t, double value) { x = value; }
inline void set_lane(target_pair& x, index_t l, double value) { x[l] = value; }

// The lanes of T from values[0], values[1], ….
template <class T>
T load_lanes(const double* values) {
  T x;
  for (index_t l = 0; l < lanes<T>; ++l) set_lane(x, l, values[l]);
  return x;
}

// The lanes of x into values[0], values[1], ….
template <class T>
void store_lanes(const T& x, double* values) {
  for (index_t l = 0; l < lanes<T>; ++l) values[l] = lane(x, l);
}

// For the targets u at rows i, i + 1, … (one per lane of T), with kept tanh
// values at those rows (or none): the raw first-order terms of every step
// into first (3 per step), ∇D into d_gradient, and D. Given second, also the
// raw second-order terms into it (3 per step) and the within-step second
// derivatives of D into d_hessian (6 per step, pair order as above).
template <class T>
T differentiate_targets(const T& u, index_t i, std::span<const step_constants> steps,
                        n_array_view<const double, 2> kept_tanh, T* first, T* d_gradient,
                        T* second, T* d_hessian) {
  T d;
  for (index_t l = 0; l < lanes<T>; ++l) set_lane(d, l, 1.0);
  for (std::size_t step_index = 0; step_index < steps.size(); ++step_index) {
    const step_constants& s = steps[step_index];
    const index_t k = static_cast<index_t>(step_index);
    const T v = u + s.c;
    // Zeroed only so that GCC, which cannot see the loop set every lane, does
    // not warn of an uninitialised use.
    T t{};
    // The kept value is this very expression, computed by warp.
    for (index_t l = 0; l < lanes<T>; ++l)
      set_lane(t, l, kept_tanh.cols() > 0 ? kept_tanh(i + l, k) : std::tanh(lane(v, l) * s.b2));
    const T e = 1.0 - t * t;
    const T ve = v * e;
    const T te = t * e;
    T* raw = first + first_order_terms_per_step * k;
    raw[0] = t;
    raw[1] = ve;
    raw[2] = e;
    d += s.a2b2 * e;
    T* dd = d_gradient + 3 * k;
    dd[0] = s.two_ab2 * e;
    dd[1] = s.two_a2b * e - s.four_a2b3 * v * te;
    dd[2] = s.minus_two_a2b4 * te;
    if (second == nullptr) continue;

    const double b4 = s.b2 * s.b2;
    const T vte = v * te;
    T* raw2 = second + second_order_terms_per_step * k;
    raw2[0] = ve - 4.0 * s.b2 * v * vte;
    raw2[1] = e - 2.0 * s.b2 * vte;
    raw2[2] = te;

    const double ab = s.a * s.b;
    const T e2 = e * e;
    const T t2e = t * te;
    T* dh = d_hessian + 6 * k;
    dh[0] = 2.0 * s.b2 * e;
    dh[1] = 4.0 * ab * e - 8.0 * ab * s.b2 * vte;
    dh[2] = -4.0 * ab * s.b * s.b2 * te;
    dh[3] = 2.0 * s.a2 * e - 20.0 * s.a2b2 * vte - 8.0 * s.a2 * b4 * v * v * e2 +
            16.0 * s.a2 * b4 * v * v * t2e;
    dh[4] = -8.0 * s.a2b2 * s.b * te - 4.0 * s.a2 * b4 * s.b * v * e2 +
            8.0 * s.a2 * b4 * s.b * v * t2e;
    dh[5] = -2.0 * s.a2 * b4 * s.b2 * e2 + 4.0 * s.a2 * b4 * s.b2 * t2e;
  }
  return d;
}

// Work arrays of differentiate_targets for one T.
template <class T>
struct target_terms {
  target_terms(index_t num_first, index_t num_second, std::pmr::memory_resource* resource)
      : first(static_cast<std::size_t>(num_first), resource),
        d_gradient(static_cast<std::size_t>(num_first), resource),
        second(static_cast<std::size_t>(num_second), resource),
        d_hessian(static_cast<std::size_t>(2 * num_second), resource) {}

  std::pmr::vector<T> first, d_gradient, second, d_hessian;
};

// Centres the raw column of rows entries on its mean: in place scaled by
// scale, and, when given, into second scaled by second_scale and added to z
// scaled by z_scale. The one difference per entry serves all three.
void center_raw_column(double* column, index_t rows, double mean, double scale, double* second,
                       double second_scale, double* z, double z_scale) {
  for (index_t i = 0; i < rows; ++i) {
    const double centered = column[i] - mean;
    if (z != nullptr) z[i] += centered * z_scale;
    if (second != nullptr) second[i] = centered * second_scale;
    column[i] = centered * scale;
  }
}

// From the 3K raw first-order columns of latent_gradient and their means:
// z = u + Σ_k (t_k − m_k) a_k², the steps added in turn (column 3k holds t_k,
// whose mean is m_k); given latent_hessian, its first three columns of every
// step, 2 (t − mean), 4ab (v e − mean), 2ab² (e − mean); and ∂z/∂θ in place,
// 2a (t − mean), 2a²b (v e − mean), a²b² (e − mean).
void finish_latent_targets_and_gradient(n_array_view<const double, 1> targets,
                                        std::span<const step_constants> steps,
                                        n_array_view<const double, 1> means,
                                        n_array_view<double, 2> latent_gradient,
                                        n_array_view<double, 1> latent_targets,
                                        n_array_view<double, 2>* latent_hessian) {
  const index_t n = latent_gradient.rows();
  const index_t num_steps = static_cast<index_t>(steps.size());
  for (index_t i = 0; i < n; ++i) latent_targets[i] = targets[i];
  for (index_t k = 0; k < num_steps; ++k) {
    const step_constants& s = steps[static_cast<std::size_t>(k)];
    const double scales[3] = {s.two_a, s.two_a2b, s.a2b2};
    double second_scales[second_derivatives_per_step];
    s.second_derivative_scales(second_scales);
    for (index_t l = 0; l < 3; ++l) {
      const index_t j = parameters_per_step * k + l;
      double* second = latent_hessian != nullptr
                           ? latent_hessian->col(second_derivatives_per_step * k + l).data()
                           : nullptr;
      double* z = l == 0 ? latent_targets.data() : nullptr;
      center_raw_column(latent_gradient.col(j).data(), n, means[j], scales[l], second,
                        second_scales[l], z, s.a2);
    }
  }
}

}  // namespace

tanh_target_warper_descriptor::tanh_target_warper_descriptor(index_t num_steps)
    : target_warper_descriptor(num_steps, parameters_per_step) {}

tanh_target_warper_descriptor::~tanh_target_warper_descriptor() = default;

void tanh_target_warper_descriptor::compute_warp(n_array_view<const double, 1> parameters,
                                                 n_array_view<const double, 1> targets,
                                                 double& log_derivative_sum,
                                                 n_array_view<double, 1> latent_targets) const {
  scoped_allocator scratch;
  n_array<double, 2> tanh_values(targets.size(), num_steps, &scratch);
  warp(parameters, targets, log_derivative_sum, latent_targets, tanh_values);
}

void tanh_target_warper_descriptor::compute_warp_keeping(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
    double& log_derivative_sum, n_array_view<double, 1> latent_targets,
    n_array_view<double, 2> kept) const {
  check_extents(kept.rows() == targets.size() && kept.cols() == num_steps,
                "kept values are incorrect size");
  warp(parameters, targets, log_derivative_sum, latent_targets, kept);
}

void tanh_target_warper_descriptor::warp(n_array_view<const double, 1> parameters,
                                         n_array_view<const double, 1> targets,
                                         double& log_derivative_sum,
                                         n_array_view<double, 1> latent_targets,
                                         n_array_view<double, 2> tanh_values) const {
  check_parameter_count(parameters, num_steps);
  const index_t n = targets.size();
  check_extents(latent_targets.size() == n, "latent_targets and targets are mismatched");

  scoped_allocator scratch;
  const std::pmr::vector<step_constants> steps =
      make_step_constants(parameters, num_steps, &scratch);
  n_array<double, 1> step_means(num_steps, &scratch);
  // m_k, summed a block of tanh values at a time while they are in cache.
  neumaier_column_accumulators step_sums(num_steps, &scratch);
  // D_i of the targets of a block.
  n_array<double, 1> derivatives(std::min(n, targets_per_block), &scratch);

  // Σ_i log D_i, D_i = f'(u_i) = 1 + Σ_k a_k² b_k² (1 − t_ik²) ≥ 1.
  log_derivative_sum = 0.0;
  for (index_t first = 0; first < n; first += targets_per_block) {
    const index_t rows = std::min(targets_per_block, n - first);
    // The library calls in loops of their own, with little to keep across
    // them.
    for (index_t k = 0; k < num_steps; ++k) {
      const step_constants& s = steps[static_cast<std::size_t>(k)];
      double* t = tanh_values.col(k).data();
      for (index_t i = first; i < first + rows; ++i) t[i] = std::tanh((targets[i] + s.c) * s.b2);
    }
    if (num_steps == 0) continue;
    for (index_t i = 0; i < rows; ++i) derivatives[i] = 1.0;
    for (index_t k = 0; k < num_steps; ++k) {
      const double a2b2 = steps[static_cast<std::size_t>(k)].a2b2;
      const double* t = tanh_values.col(k).data() + first;
      for (index_t i = 0; i < rows; ++i) derivatives[i] += a2b2 * (1.0 - t[i] * t[i]);
    }
    for (index_t i = 0; i < rows; ++i) log_derivative_sum += std::log(derivatives[i]);
    step_sums.add(tanh_values.data() + first, rows, n, 0, num_steps);
  }
  step_sums.means(n, step_means.data());
  write_latent_targets(targets, steps, tanh_values.data(), step_means, latent_targets);
}

void tanh_target_warper_descriptor::compute_warp_gradient(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
    n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
    n_array_view<double, 1> log_derivative_sum_gradient) const {
  check_parameter_count(parameters, num_steps);
  const index_t n = targets.size();
  const index_t p = parameters.size();
  check_extents(latent_targets.size() == n, "latent_targets and targets are mismatched");
  check_extents(latent_gradient.rows() == n && latent_gradient.cols() == p,
                "latent_gradient is incorrect size");
  check_extents(log_derivative_sum_gradient.size() == p,
                "log_derivative_sum_gradient is incorrect size");

  scoped_allocator scratch;
  const std::pmr::vector<step_constants> steps =
      make_step_constants(parameters, num_steps, &scratch);
  target_terms<double> terms(p, 0, &scratch);
  neumaier_column_accumulators first_sums(p, &scratch);

  // ∇ Σ_i log D_i = Σ_i ∇D_i / D_i.
  for (index_t j = 0; j < p; ++j) log_derivative_sum_gradient[j] = 0.0;
  for (index_t i = 0; i < n; ++i) {
    const double d = differentiate_targets<double>(targets[i], i, steps, {}, terms.first.data(),
                                                   terms.d_gradient.data(), nullptr, nullptr);
    for (index_t j = 0; j < p; ++j) latent_gradient(i, j) = terms.first[j];
    for (index_t j = 0; j < p; ++j)
      log_derivative_sum_gradient[j] += terms.d_gradient[j] / d;
    if (i % targets_per_block + 1 == targets_per_block || i + 1 == n) {
      const index_t block_start = i - i % targets_per_block;
      first_sums.add(latent_gradient.data() + block_start, i + 1 - block_start, n, 0, p);
    }
  }
  n_array<double, 1> means(p, &scratch);
  first_sums.means(n, means.data());
  finish_latent_targets_and_gradient(targets, steps, means, latent_gradient, latent_targets,
                                     nullptr);
}

void tanh_target_warper_descriptor::compute_warp_hessian(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
    n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
    n_array_view<double, 2> latent_hessian,
    n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const {
  differentiate_twice({}, parameters, targets, latent_targets, latent_gradient, nullptr,
                      latent_hessian, log_derivative_sum_hessian);
}

void tanh_target_warper_descriptor::compute_warp_gradient_and_hessian(
    n_array_view<const double, 1> parameters, n_array_view<const double, 1> targets,
    n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
    n_array_view<double, 1> log_derivative_sum_gradient, n_array_view<double, 2> latent_hessian,
    n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const {
  check_extents(log_derivative_sum_gradient.size() == parameters.size(),
                "log_derivative_sum_gradient is incorrect size");
  differentiate_twice({}, parameters, targets, latent_targets, latent_gradient,
                      &log_derivative_sum_gradient, latent_hessian, log_derivative_sum_hessian);
}

void tanh_target_warper_descriptor::compute_warp_gradient_and_hessian_from(
    n_array_view<const double, 2> kept, n_array_view<const double, 1> parameters,
    n_array_view<const double, 1> targets, n_array_view<double, 1> latent_targets,
    n_array_view<double, 2> latent_gradient, n_array_view<double, 1> log_derivative_sum_gradient,
    n_array_view<double, 2> latent_hessian,
    n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const {
  check_extents(log_derivative_sum_gradient.size() == parameters.size(),
                "log_derivative_sum_gradient is incorrect size");
  check_extents(kept.rows() == targets.size() && kept.cols() == num_steps,
                "kept values are incorrect size");
  differentiate_twice(kept, parameters, targets, latent_targets, latent_gradient,
                      &log_derivative_sum_gradient, latent_hessian, log_derivative_sum_hessian);
}

void tanh_target_warper_descriptor::differentiate_twice(
    n_array_view<const double, 2> kept, n_array_view<const double, 1> parameters,
    n_array_view<const double, 1> targets,
    n_array_view<double, 1> latent_targets, n_array_view<double, 2> latent_gradient,
    n_array_view<double, 1>* log_derivative_sum_gradient, n_array_view<double, 2> latent_hessian,
    n_array_view<double, 2, symmetric_structure> log_derivative_sum_hessian) const {
  check_parameter_count(parameters, num_steps);
  const index_t n = targets.size();
  const index_t p = parameters.size();
  check_extents(latent_targets.size() == n, "latent_targets and targets are mismatched");
  check_extents(latent_gradient.rows() == n && latent_gradient.cols() == p,
                "latent_gradient is incorrect size");
  check_extents(latent_hessian.rows() == n &&
                    latent_hessian.cols() == second_derivatives_per_step * num_steps,
                "latent_hessian is incorrect size");
  check_extents(log_derivative_sum_hessian.rows() == p && log_derivative_sum_hessian.cols() == p,
                "log_derivative_sum_hessian is incorrect size");

  const index_t within = second_derivatives_per_step * num_steps;
  scoped_allocator scratch;
  const std::pmr::vector<step_constants> steps =
      make_step_constants(parameters, num_steps, &scratch);
  n_array<double, 1> d_hessian_sum(within, &scratch);
  // Column r holds ∇D_i / D_i of the r-th target of the current block.
  const index_t block_length = std::min(n, targets_per_block);
  n_array<double, 2> scaled_d_gradients(p, block_length, &scratch);
  // The raw terms of the current targets, and their compensated sums over the
  // targets so far, for the column means.
  const index_t num_second = second_order_terms_per_step * num_steps;
  target_terms<double> single(p, num_second, &scratch);
  target_terms<target_pair> pair(p, num_second, &scratch);
  neumaier_column_accumulators first_sums(p, &scratch);
  neumaier_column_accumulators second_sums(num_second, &scratch);
  std::pmr::vector<double*> second_columns(&scratch);
  for (index_t k = 0; k < num_steps; ++k)
    for (index_t l = 0; l < second_order_terms_per_step; ++l)
      second_columns.push_back(
          latent_hessian.col(second_derivatives_per_step * k + first_order_terms_per_step + l)
              .data());

  // ∇² Σ_i log D_i = Σ_i (∇²D_i / D_i − ∇D_i ∇D_iᵀ / D_i²); ∇²D_i is block
  // diagonal by step, the outer products are not and are summed by one
  // rank update per block of targets.
  double* h = log_derivative_sum_hessian.data();
  for (index_t j = 0; j < p; ++j)
    for (index_t l = j; l < p; ++l) h[l + j * p] = 0.0;
  for (index_t q = 0; q < within; ++q) d_hessian_sum[q] = 0.0;
  double* log_gradient = nullptr;
  if (log_derivative_sum_gradient != nullptr) {
    log_gradient = log_derivative_sum_gradient->data();
    for (index_t j = 0; j < p; ++j) log_gradient[j] = 0.0;
  }
  // The targets at rows i, i + 1, … (one per lane of T, within one block),
  // every sum over targets taken in row order.
  const auto differentiate = [&](auto& terms, index_t i) {
    using T = std::remove_reference_t<decltype(terms.first[0])>;
    const index_t r = i % targets_per_block;
    const T d = differentiate_targets<T>(load_lanes<T>(targets.data() + i), i, steps, kept,
                                         terms.first.data(), terms.d_gradient.data(),
                                         terms.second.data(), terms.d_hessian.data());
    for (index_t j = 0; j < p; ++j) store_lanes(terms.first[j], latent_gradient.col(j).data() + i);
    for (index_t c = 0; c < num_second; ++c) store_lanes(terms.second[c], second_columns[c] + i);
    // Sums run in a register through the lanes.
    for (index_t j = 0; j < p; ++j) {
      const T scaled = terms.d_gradient[j] / d;
      for (index_t l = 0; l < lanes<T>; ++l) scaled_d_gradients(j, r + l) = lane(scaled, l);
      // ∇L = Σ_i ∇D_i / D_i, summed as compute_warp_gradient sums it.
      if (log_gradient != nullptr) {
        double sum = log_gradient[j];
        for (index_t l = 0; l < lanes<T>; ++l) sum += lane(scaled, l);
        log_gradient[j] = sum;
      }
    }
    for (index_t q = 0; q < within; ++q) {
      const T scaled = terms.d_hessian[q] / d;
      double sum = d_hessian_sum[q];
      for (index_t l = 0; l < lanes<T>; ++l) sum += lane(scaled, l);
      d_hessian_sum[q] = sum;
    }
    const index_t done = r + lanes<T>;
    if (done == block_length || i + lanes<T> == n) {
      if (p > 0)
        blas::syrk(blas::lower, blas::no_transpose, p, done, -1.0, scaled_d_gradients.data(), p,
                   1.0, h, p);
      const index_t block_start = i - r;
      first_sums.add(latent_gradient.data() + block_start, done, n, 0, p);
      second_sums.add(second_columns.data(), block_start, done, 0, num_second);
    }
  };
  for (index_t i = 0; i < n;) {
    if (i % targets_per_block + 1 < block_length && i + 1 < n) {
      differentiate(pair, i);
      i += 2;
    } else {
      differentiate(single, i);
      i += 1;
    }
  }
  for (index_t k = 0; k < num_steps; ++k) {
    const double* dh = d_hessian_sum.data() + second_derivatives_per_step * k;
    const index_t o = parameters_per_step * k;
    log_derivative_sum_hessian(o, o) += dh[0];
    log_derivative_sum_hessian(o + 1, o) += dh[1];
    log_derivative_sum_hessian(o + 2, o) += dh[2];
    log_derivative_sum_hessian(o + 1, o + 1) += dh[3];
    log_derivative_sum_hessian(o + 2, o + 1) += dh[4];
    log_derivative_sum_hessian(o + 2, o + 2) += dh[5];
  }
  // Columns 6k..6k+2 of the within-step second derivatives of z come from
  // the first-order raw terms, the others from the second-order ones, each
  // centred on its mean: 2(t − ·), 4ab(v e − ·), 2ab²(e − ·),
  // 2a²(v e − 4b² v² t e − ·), 2a²b(e − 2b² v t e − ·), −2a²b⁴(t e − ·).
  n_array<double, 1> first_means(p, &scratch);
  first_sums.means(n, first_means.data());
  finish_latent_targets_and_gradient(targets, steps, first_means, latent_gradient,
                                     latent_targets, &latent_hessian);
  n_array<double, 1> second_means(num_second, &scratch);
  second_sums.means(n, second_means.data());
  for (std::size_t step_index = 0; step_index < steps.size(); ++step_index) {
    const index_t k = static_cast<index_t>(step_index);
    double scales[second_derivatives_per_step];
    steps[step_index].second_derivative_scales(scales);
    for (index_t l = 0; l < second_order_terms_per_step; ++l) {
      const index_t q = first_order_terms_per_step + l;
      center_and_scale_column(latent_hessian.col(second_derivatives_per_step * k + q).data(), n,
                              second_means[second_order_terms_per_step * k + l], scales[q]);
    }
  }
}

std::unique_ptr<target_warper> tanh_target_warper_descriptor::make_warper(
    n_array<double, 1> parameters, n_array_view<const double, 1> targets, double target_mean,
    double target_scale) const {
  return std::make_unique<tanh_target_warper>(*this, std::move(parameters), targets, target_mean,
                                              target_scale);
}

}  // namespace tanh_warper_detail

std::unique_ptr<target_warper_descriptor> make_tanh_target_warper_descriptor(index_t num_steps) {
  return std::make_unique<tanh_warper_detail::tanh_target_warper_descriptor>(num_steps);
}

}  // namespace norla::model
