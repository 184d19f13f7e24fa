#include "common/real_fft.h"

#include <list>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>

#include <fftw3.h>

#include "common/kit_int.h"

namespace norla {
namespace {

// An in-place r2c plan, destroyed under the planner lock (FFTW's planner is
// not thread-safe; executing a plan on new arrays is).
class cached_plan {
 public:
  cached_plan(int length, int alignment, fftw_plan plan)
      : length_(length), alignment_(alignment), plan_(plan) {}
  cached_plan(const cached_plan&) = delete;
  cached_plan& operator=(const cached_plan&) = delete;
  ~cached_plan();

  int length() const { return length_; }
  int alignment() const { return alignment_; }
  void execute(double* buffer) const {
    fftw_execute_dft_r2c(plan_, buffer, reinterpret_cast<fftw_complex*>(buffer));
  }

 private:
  int length_;
  int alignment_;
  fftw_plan plan_;
};

std::mutex planner_mutex;

cached_plan::~cached_plan() {
  std::lock_guard lock(planner_mutex);
  fftw_destroy_plan(plan_);
}

// Planning costs far more than one transform of the same length, and callers
// transform many columns of one length; the most recently used plans are
// kept. A plan serves buffers of the same SIMD alignment as the one it was
// made for.
constexpr std::size_t max_cached_plans = 8;
std::mutex cache_mutex;
std::list<std::shared_ptr<const cached_plan>> plan_cache;  // most recent first

std::shared_ptr<const cached_plan> plan_for(double* buffer, int length) {
  const int alignment = fftw_alignment_of(buffer);
  {
    std::lock_guard lock(cache_mutex);
    for (auto it = plan_cache.begin(); it != plan_cache.end(); ++it) {
      if ((*it)->length() == length && (*it)->alignment() == alignment) {
        plan_cache.splice(plan_cache.begin(), plan_cache, it);
        return plan_cache.front();
      }
    }
  }
  fftw_plan plan;
  {
    // FFTW_ESTIMATE plans without touching the data.
    std::lock_guard lock(planner_mutex);
    plan = fftw_plan_dft_r2c_1d(length, buffer, reinterpret_cast<fftw_complex*>(buffer),
                                FFTW_ESTIMATE);
  }
  if (plan == nullptr) throw std::bad_alloc();
  auto entry = std::make_shared<const cached_plan>(length, alignment, plan);
  std::shared_ptr<const cached_plan> evicted;  // destroyed outside the cache lock
  {
    std::lock_guard lock(cache_mutex);
    plan_cache.push_front(entry);
    if (plan_cache.size() > max_cached_plans) {
      evicted = std::move(plan_cache.back());
      plan_cache.pop_back();
    }
  }
  return entry;
}

}  // namespace

void real_fft_forward(double* buffer, index_t n) {
  if (n < 0) throw std::length_error("real_fft_forward: negative length");
  if (n == 0) {
    // The one coefficient of an empty sum.
    buffer[0] = 0.0;
    buffer[1] = 0.0;
    return;
  }
  const int length = kit_int(n);
  plan_for(buffer, length)->execute(buffer);
}

}  // namespace norla
