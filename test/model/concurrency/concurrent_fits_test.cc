// Every model from several threads at once: one descriptor serves concurrent
// fits with the results of fits one after another, and a fitted model that
// is replaced while other threads predict with their shares of it stays
// whole. The Python module relies on both when it runs fits and predictions
// without the interpreter lock.
#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blas_thread_count.h"

#include "model/linear_linked/linear_linked_classification_model_descriptor.h"
#include "model/linear_linked/linear_linked_regression_model_descriptor.h"
#include "model/ridge_regression/ridge_regression_model_descriptor.h"
#include "model/warped_linear_regression/tanh_target_warper_descriptor.h"
#include "model/warped_linear_regression/warped_linear_regression_model_descriptor.h"
#include "n_array/n_array.h"

namespace norla::model {
namespace {

// With four threads and two fits each, the first test builds eight data sets.
constexpr int num_threads = 4;
constexpr int fits_per_thread = 2;

struct data_set {
  n_array<double, 2> features;
  n_array<double, 1> targets;
};

enum class target_kind { linear, labels, warped };

// Column j is scaled by (1 + j) and its coefficient divided by (1 + j), so every feature adds on a
// comparable scale. Labels are the sign of the sum as 0 or 1, and warped targets exp(0.4 s) are
// always positive. The data depend only on the seed, so serial and parallel fits see identical
// inputs.
data_set make_data(index_t n, index_t p, unsigned seed, target_kind kind) {
  std::mt19937 generator(seed);
  std::normal_distribution<double> normal;
  data_set d{n_array<double, 2>(n, p), n_array<double, 1>(n)};
  std::vector<double> beta(p);
  for (double& b : beta) b = normal(generator);
  for (index_t j = 0; j < p; ++j)
    for (index_t i = 0; i < n; ++i) d.features(i, j) = (1.0 + j) * normal(generator);
  for (index_t i = 0; i < n; ++i) {
    double s = normal(generator);
    for (index_t j = 0; j < p; ++j) s += d.features(i, j) * beta[j] / (1.0 + j);
    if (kind == target_kind::labels) s = s > 0 ? 1.0 : 0.0;
    if (kind == target_kind::warped) s = std::exp(0.4 * s);
    d.targets[i] = s;
  }
  return d;
}

// Flattens the model's arrays into one vector so that a whole model can be compared bit for bit.
std::vector<double> concatenate(std::initializer_list<n_array_view<const double, 1>> parts) {
  std::vector<double> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// One model kind: its descriptor, fit, the numbers a fit produces, and a
// prediction.
struct ridge_kind {
  // Every kind struct has the same static members (targets, make, fit, numbers and predict), and
  // the typed tests use only these.
  static constexpr target_kind targets = target_kind::linear;
  static ridge_regression_model_descriptor make() {
    ridge_regression_model_options options;
    options.grouping_mode = variable_grouping_mode::none;
    return ridge_regression_model_descriptor(std::move(options));
  }
  static ridge_regression_model fit(const ridge_regression_model_descriptor& descriptor,
                                    const data_set& d) {
    return descriptor.fit(d.targets.view(), {}, d.features.view());
  }
  static std::vector<double> numbers(const ridge_regression_model& model) {
    // The weights followed by the hyperparameters.
    return concatenate({model.weights(), model.hyperparameters()});
  }
  static std::vector<double> predict(const ridge_regression_model& model,
                                     const n_array<double, 2>& x) {
    std::vector<double> out(x.rows());
    model.predict(x.view(), {out.data(), x.rows()});
    return out;
  }
};

struct logistic_kind {
  static constexpr target_kind targets = target_kind::labels;
  static linear_linked_classification_model_descriptor make() {
    linear_linked_classification_model_options options;
    // Two labels, matching the 0/1 targets that make_data gives for target_kind::labels.
    options.normalizer_options.num_labels = 2;
    return linear_linked_classification_model_descriptor(std::move(options));
  }
  static linear_linked_classification_model fit(
      const linear_linked_classification_model_descriptor& descriptor, const data_set& d) {
    return descriptor.fit(d.targets.view(), nullptr, d.features.view());
  }
  static std::vector<double> numbers(const linear_linked_classification_model& model) {
    // The weights followed by the values in result().x.
    return concatenate({model.weights(), model.result().x.view()});
  }
  static std::vector<double> predict(const linear_linked_classification_model& model,
                                     const n_array<double, 2>& x) {
    std::vector<double> out(x.rows());
    model.predict_proba(x.view(), {out.data(), x.rows()});
    return out;
  }
};

struct linear_linked_kind {
  static constexpr target_kind targets = target_kind::linear;
  static linear_linked_regression_model_descriptor make() {
    return linear_linked_regression_model_descriptor(linear_linked_regression_model_options{});
  }
  static linear_linked_regression_model fit(
      const linear_linked_regression_model_descriptor& descriptor, const data_set& d) {
    return descriptor.fit(d.targets.view(), nullptr, d.features.view());
  }
  static std::vector<double> numbers(const linear_linked_regression_model& model) {
    return concatenate({model.weights(), model.result().x.view()});
  }
  static std::vector<double> predict(const linear_linked_regression_model& model,
                                     const n_array<double, 2>& x) {
    std::vector<double> out(x.rows());
    model.predict(x.view(), {out.data(), x.rows()});
    return out;
  }
};

struct warped_kind {
  static constexpr target_kind targets = target_kind::warped;
  static warped_linear_regression_model_descriptor make() {
    warped_linear_regression_model_options options;
    options.warper_descriptor = make_tanh_target_warper_descriptor(2);
    return warped_linear_regression_model_descriptor(std::move(options));
  }
  static warped_linear_regression_model fit(
      const warped_linear_regression_model_descriptor& descriptor, const data_set& d) {
    return descriptor.fit(d.targets.view(), d.features.view());
  }
  static std::vector<double> numbers(const warped_linear_regression_model& model) {
    // The regressors, then the values in result().x, then the noise variance as the last entry.
    std::vector<double> all = concatenate({model.regressors(), model.result().x.view()});
    all.push_back(model.noise_variance());
    return all;
  }
  static std::vector<double> predict(const warped_linear_regression_model& model,
                                     const n_array<double, 2>& x) {
    std::vector<double> out(x.rows());
    model.predict(9, {out.data(), x.rows()}, 1e-5, x.view());
    return out;
  }
};

bool bitwise_equal(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

template <class Kind>
class ConcurrentFitsTest : public ::testing::Test {};

using kinds = ::testing::Types<ridge_kind, logistic_kind, linear_linked_kind, warped_kind>;
TYPED_TEST_SUITE(ConcurrentFitsTest, kinds);

TYPED_TEST(ConcurrentFitsTest, OneDescriptorFitsInParallelAsInSeries) {
  using kind = TypeParam;
  // One descriptor is shared by reference by every thread below.
  const auto descriptor = kind::make();
  std::vector<data_set> sets;
  for (int k = 0; k < num_threads * fits_per_thread; ++k)
    sets.push_back(make_data(150, 5, 100 + k, kind::targets));
  std::vector<std::vector<double>> serial;
  // The serial results, fitted one after another, are the reference.
  for (const data_set& d : sets) serial.push_back(kind::numbers(kind::fit(descriptor, d)));

  std::vector<std::vector<double>> parallel(sets.size());
  std::vector<std::thread> threads;
  for (int t = 0; t < num_threads; ++t)
    threads.emplace_back([&, t] {
      // Thread t takes sets t and t + 4; thread 1, for example, fits sets 1 and 5. Each slot of
      // the pre-sized vector is written by one thread only, so no lock is needed.
      for (int k = t; k < static_cast<int>(sets.size()); k += num_threads)
        parallel[k] = kind::numbers(kind::fit(descriptor, sets[k]));
    });
  for (std::thread& thread : threads) thread.join();
  for (std::size_t k = 0; k < sets.size(); ++k)
    EXPECT_TRUE(bitwise_equal(serial[k], parallel[k])) << "data set " << k;
}

// Data large enough that the fit's products and sums, and the predictions,
// are split over the thread pool: the bits do not depend on how many threads
// share them, nor on the kit's own thread count.
TYPED_TEST(ConcurrentFitsTest, FitsAndPredictionsGiveTheSameBitsAtEveryThreadCount) {
  using kind = TypeParam;
  const auto descriptor = kind::make();
  const data_set d = make_data(12000, 24, 7, kind::targets);
  // Different seeds give prediction rows different from the training rows.
  const n_array<double, 2> x = make_data(40000, 24, 8, kind::targets).features;
  std::vector<std::vector<double>> results;
  // Each pass fits and predicts under a different thread count, and every later pass is compared
  // with the single-thread one.
  for (const int threads : {1, 2, 4, 8}) {
    const blas_testing::scoped_thread_count count(threads);
    const auto model = kind::fit(descriptor, d);
    std::vector<double> all = kind::numbers(model);
    const std::vector<double> predictions = kind::predict(model, x);
    // Predictions are appended to the model's numbers, so one comparison covers both.
    all.insert(all.end(), predictions.begin(), predictions.end());
    results.push_back(std::move(all));
  }
  for (std::size_t t = 1; t < results.size(); ++t)
    EXPECT_TRUE(bitwise_equal(results[0], results[t])) << "thread count index " << t;
}

TYPED_TEST(ConcurrentFitsTest, PredictionsDuringRefitsUseOneWholeModel) {
  using kind = TypeParam;
  using model_type = decltype(kind::fit(kind::make(), std::declval<const data_set&>()));
  const auto descriptor = kind::make();
  std::vector<data_set> sets;
  for (int k = 0; k < 3; ++k) sets.push_back(make_data(150, 5, 200 + k, kind::targets));
  const n_array<double, 2> x = make_data(500, 5, 299, kind::targets).features;
  std::vector<std::vector<double>> expected;
  // One expected prediction per model that can sit in the slot; a correct read must match one of
  // them exactly.
  for (const data_set& d : sets) expected.push_back(kind::predict(kind::fit(descriptor, d), x));

  // The slot stands for a model object: fits store into it under the lock,
  // predictions take a share under the lock and work outside it.
  std::mutex lock;
  // The slot starts filled, so a reader never finds it empty.
  std::shared_ptr<const model_type> slot =
      std::make_shared<const model_type>(kind::fit(descriptor, sets[0]));
  std::vector<std::thread> threads;
  std::vector<int> mismatches(num_threads, 0);
  for (int t = 0; t < num_threads; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        // Threads 0 and 2 refit and replace; threads 1 and 3 predict. The fit runs outside the
        // lock, and only the pointer swap runs inside it. Thread 0 fits sets 0, 1 and 2 in turn,
        // and thread 2 fits sets 2, 0 and 1.
        if (t % 2 == 0) {
          auto fitted =
              std::make_shared<const model_type>(kind::fit(descriptor, sets[(t + round) % 3]));
          std::lock_guard guard(lock);
          slot = std::move(fitted);
        } else {
          std::shared_ptr<const model_type> share;
          {
            std::lock_guard guard(lock);
            // The copied share keeps this model alive even if a writer replaces the slot once the
            // lock is released.
            share = slot;
          }
          const std::vector<double> predicted = kind::predict(*share, x);
          // Numbers matching none of the three models count as a mismatch.
          if (std::none_of(expected.begin(), expected.end(),
                           [&](const auto& e) { return bitwise_equal(e, predicted); }))
            ++mismatches[t];
        }
      }
    });
  for (std::thread& thread : threads) thread.join();
  // Every thread, writers included, must report zero mismatches.
  EXPECT_EQ(std::count(mismatches.begin(), mismatches.end(), 0), num_threads);
}

}  // namespace
}  // namespace norla::model
