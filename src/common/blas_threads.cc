#include "common/blas_threads.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>

#include <cblas.h>

// The OpenMP runtime that the kit's OpenMP build loads; null with the other
// builds, which bring none. Its count is the one that build's calls read, per
// thread; openblas_set_num_threads would also reset the build's process-wide
// buffers under the feet of other threads' calls.
extern "C" {
int omp_get_max_threads() __attribute__((weak));
void omp_set_num_threads(int) __attribute__((weak));
}

namespace norla {
namespace {

blas_threading detect_threading() {
  switch (openblas_get_parallel()) {
    case OPENBLAS_SEQUENTIAL:
      return blas_threading::sequential;
    case OPENBLAS_OPENMP:
      if (omp_get_max_threads != nullptr && omp_set_num_threads != nullptr)
        return blas_threading::openmp;
      return blas_threading::pthreads;  // its runtime out of reach: the process-wide count
    default:
      return blas_threading::pthreads;
  }
}

// The kit's count in the place the build keeps it.
int kit_count(blas_threading threading) {
  switch (threading) {
    case blas_threading::sequential:
      return 1;
    case blas_threading::openmp:
      return omp_get_max_threads();
    case blas_threading::pthreads:
      break;
  }
  return openblas_get_num_threads();
}

void set_kit_count(blas_threading threading, int count) {
  if (threading == blas_threading::openmp)
    omp_set_num_threads(count);
  else if (threading == blas_threading::pthreads)
    openblas_set_num_threads(count);
}

// One hold's bookkeeping: how many are alive, the count the first found, and
// whether it set the kit to one thread (it did not when the kit was there).
struct hold_record {
  int alive = 0;
  int found = 1;
  bool took = false;

  void begin(blas_threading threading) {
    if (alive++ > 0) return;
    found = kit_count(threading);
    took = found > 1;
    if (took) set_kit_count(threading, 1);
  }
  // A count other than one was set by someone else meanwhile; it stands.
  void end(blas_threading threading) {
    if (--alive > 0 || !took) return;
    if (kit_count(threading) == 1) set_kit_count(threading, found);
  }
};

// The process-wide holds of the pthreads build, and the fits that run.
struct process_record {
  std::mutex mutex;
  hold_record holds;
  int fits = 0;
};

// A child made by fork() has none of its parent's other threads, whose holds
// and fits therefore never end there: it starts with a fresh record. When a
// hold had set the kit to one thread, give_back_count_after_fork() or else
// the child's next hold gives the count back (not at the fork itself: the kit
// is between its own fork handlers then).
process_record* process = nullptr;
int count_to_give_back_after_fork = 0;
std::once_flag process_once;

void start_afresh_after_fork() {
  if (process != nullptr && process->holds.alive > 0 && process->holds.took &&
      count_to_give_back_after_fork == 0)
    count_to_give_back_after_fork = process->holds.found;
  process = new process_record;  // the parent's, possibly locked, is left behind
}

process_record& process_state() {
  std::call_once(process_once, [] {
    process = new process_record;
    pthread_atfork(nullptr, nullptr, start_afresh_after_fork);
  });
  return *process;
}

void give_back_count_owed_after_fork() {
  if (count_to_give_back_after_fork == 0) return;
  if (openblas_get_num_threads() == 1) openblas_set_num_threads(count_to_give_back_after_fork);
  count_to_give_back_after_fork = 0;
}

void begin_process_hold(process_record& p) {
  give_back_count_owed_after_fork();
  p.holds.begin(blas_threading::pthreads);
}

// A hold taken in the parent before a fork ends in the child without one.
void end_process_hold(process_record& p) {
  if (p.holds.alive > 0) p.holds.end(blas_threading::pthreads);
}

thread_local hold_record this_thread_holds;

}  // namespace

blas_threading kit_blas_threading() {
  static const blas_threading threading = detect_threading();
  return threading;
}

int blas_thread_count() { return std::max(kit_count(kit_blas_threading()), 1); }

int unheld_blas_thread_count() {
  const blas_threading threading = kit_blas_threading();
  int count = 1;
  if (threading == blas_threading::openmp) {
    const hold_record& holds = this_thread_holds;
    count = holds.alive > 0 ? holds.found : kit_count(threading);
  } else if (threading == blas_threading::pthreads) {
    process_record& p = process_state();
    std::lock_guard lock(p.mutex);
    count = p.holds.alive > 0                   ? p.holds.found
            : count_to_give_back_after_fork > 0 ? count_to_give_back_after_fork
                                                : kit_count(threading);
  }
  return std::max(count, 1);
}

single_threaded_blas::single_threaded_blas() {
  const blas_threading threading = kit_blas_threading();
  if (threading == blas_threading::openmp) {
    this_thread_holds.begin(threading);
  } else if (threading == blas_threading::pthreads) {
    process_record& p = process_state();
    std::lock_guard lock(p.mutex);
    begin_process_hold(p);
  }
}

// With the pthreads build the record may have been replaced by a fork since:
// the hold then ends in the child's, which does not count it.
single_threaded_blas::~single_threaded_blas() {
  const blas_threading threading = kit_blas_threading();
  if (threading == blas_threading::openmp) {
    this_thread_holds.end(threading);
  } else if (threading == blas_threading::pthreads) {
    process_record& p = process_state();
    std::lock_guard lock(p.mutex);
    end_process_hold(p);
  }
}

concurrent_fit::concurrent_fit() {
  const blas_threading threading = kit_blas_threading();
  process_record& p = process_state();
  std::unique_lock lock(p.mutex);
  const bool in_company = p.fits++ > 0;
  if (threading == blas_threading::pthreads) {
    if (p.fits == 2) begin_process_hold(p);
  } else if (threading == blas_threading::openmp && in_company) {
    lock.unlock();
    own_hold_.emplace();
  }
}

concurrent_fit::~concurrent_fit() {
  own_hold_.reset();
  process_record& p = process_state();
  std::lock_guard lock(p.mutex);
  if (p.fits == 0) return;  // begun in the parent before a fork
  if (p.fits-- == 2 && kit_blas_threading() == blas_threading::pthreads) end_process_hold(p);
}

void give_back_count_after_fork() {
  if (kit_blas_threading() != blas_threading::pthreads) return;
  process_record& p = process_state();
  std::lock_guard lock(p.mutex);
  give_back_count_owed_after_fork();
}

void keep_blas_on_this_thread() {
  if (kit_blas_threading() == blas_threading::openmp) omp_set_num_threads(1);
}

}  // namespace norla
