// QR benchmark (a program, not a test): norla::parallel_geqrf against the
// kit's own lapack::geqrf on tall Gaussian matrices, at one BLAS thread and
// at the count the process started with (OPENBLAS_NUM_THREADS, or every
// core), which both sides follow: geqrf through the kit's threads,
// parallel_geqrf through the module's pool.
//
// Each round times every shape at both counts, the two sides alternating
// which goes first, on a fresh copy of the same matrix. Printed: each side's
// median over the rounds, and the median of the rounds' ratios
// (parallel / geqrf), which the other load of a shared machine moves less
// than either time.
//
// Build and run:
//     cmake --build build/release --target parallel_qr_benchmark
//     build/release/bench/parallel_qr_benchmark [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <cblas.h>

#include "common/lapack.h"
#include "common/parallel_qr.h"

namespace {

struct shape {
  std::int64_t m, n;
};
constexpr shape shapes[] = {{50000, 200}, {50000, 50}, {12000, 50}, {2000, 200}};

std::vector<double> gaussian(shape s) {
  std::mt19937_64 engine(42);
  std::normal_distribution<double> normal;
  std::vector<double> a(static_cast<std::size_t>(s.m * s.n));
  for (double& x : a) x = normal(engine);
  return a;
}

// Seconds of one factorization of a fresh copy of a.
template <class Factor>
double time_one(const std::vector<double>& a, shape s, Factor factor) {
  std::vector<double> work = a, tau(static_cast<std::size_t>(s.n));
  const auto start = std::chrono::steady_clock::now();
  const int info = factor(s.m, s.n, work.data(), s.m, tau.data());
  const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
  if (info != 0) {
    std::fprintf(stderr, "factorization failed: info %d\n", info);
    std::exit(1);
  }
  return elapsed.count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  const std::size_t k = values.size();
  return k % 2 == 1 ? values[k / 2] : 0.5 * (values[k / 2 - 1] + values[k / 2]);
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = 5;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--rounds N]\n", argv[0]);
      return 2;
    }
  }
  const int default_count = openblas_get_num_threads();
  const int counts[] = {1, default_count};
  constexpr std::size_t num_shapes = std::size(shapes);

  std::vector<std::vector<double>> matrices;
  for (const shape s : shapes) matrices.push_back(gaussian(s));
  // times[shape][count][side], side 0 geqrf, 1 parallel_geqrf
  std::vector<double> times[num_shapes][2][2];
  const auto geqrf = [](auto... args) { return norla::lapack::geqrf(args...); };
  const auto parallel = [](auto... args) { return norla::parallel_geqrf(args...); };

  for (int round = 0; round < rounds; ++round) {
    for (std::size_t k = 0; k < num_shapes; ++k) {
      for (int c = 0; c < 2; ++c) {
        openblas_set_num_threads(counts[c]);
        const bool geqrf_first = (round + static_cast<int>(k) + c) % 2 == 0;
        for (int turn = 0; turn < 2; ++turn) {
          const bool run_geqrf = (turn == 0) == geqrf_first;
          const double seconds = run_geqrf ? time_one(matrices[k], shapes[k], geqrf)
                                           : time_one(matrices[k], shapes[k], parallel);
          times[k][c][run_geqrf ? 0 : 1].push_back(seconds);
        }
      }
    }
  }
  openblas_set_num_threads(default_count);

  std::printf("medians of %d rounds, milliseconds\n", rounds);
  std::printf("%12s %8s %10s %16s %8s\n", "shape", "threads", "geqrf", "parallel_geqrf",
              "ratio");
  for (std::size_t k = 0; k < num_shapes; ++k)
    for (int c = 0; c < 2; ++c) {
      const std::vector<double>& lapack = times[k][c][0];
      const std::vector<double>& ours = times[k][c][1];
      std::vector<double> ratios;
      for (std::size_t r = 0; r < lapack.size(); ++r) ratios.push_back(ours[r] / lapack[r]);
      std::printf("%6lld x %3lld %8d %10.1f %16.1f %8.2f\n", static_cast<long long>(shapes[k].m),
                  static_cast<long long>(shapes[k].n), counts[c], 1e3 * median(lapack),
                  1e3 * median(ours), median(ratios));
    }
  return 0;
}
