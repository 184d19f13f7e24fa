#include "common/real_fft.h"

#include <mutex>
#include <new>

#include <fftw3.h>

#include "common/kit_int.h"

namespace norla {
namespace {

// FFTW's planner is not thread-safe; executing a plan is.
std::mutex planner_mutex;

}  // namespace

void real_fft_forward(double* buffer, index_t n) {
  if (n <= 0) {
    // The one coefficient of an empty sum.
    buffer[0] = 0.0;
    buffer[1] = 0.0;
    return;
  }
  const int length = kit_int(n);
  fftw_plan plan;
  {
    // FFTW_ESTIMATE plans without touching the data.
    std::lock_guard lock(planner_mutex);
    plan = fftw_plan_dft_r2c_1d(length, buffer, reinterpret_cast<fftw_complex*>(buffer),
                                FFTW_ESTIMATE);
  }
  if (plan == nullptr) throw std::bad_alloc();
  fftw_execute(plan);
  std::lock_guard lock(planner_mutex);
  fftw_destroy_plan(plan);
}

}  // namespace norla
