#include "common/parallel_for.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <cblas.h>

namespace norla {
namespace {

// Threads kept waiting for work, the caller of run() being worker 0. They
// live as long as the process: joining them at exit would race the
// interpreter's own shutdown, and a thread blocked on a condition variable
// costs nothing.
class worker_pool {
 public:
  // Runs job(worker) for worker in [0, workers) at once, worker 0 on the
  // calling thread, and returns when all have returned. Fewer workers run
  // when threads cannot be started.
  void run(std::int64_t workers, const std::function<void(std::int64_t)>& job) {
    std::int64_t helpers = workers - 1;
    {
      std::lock_guard lock(mutex_);
      try {
        while (static_cast<std::int64_t>(threads_.size()) < helpers)
          threads_.emplace_back(&worker_pool::serve, this,
                                static_cast<std::int64_t>(threads_.size()) + 1, generation_);
      } catch (const std::system_error&) {
        helpers = static_cast<std::int64_t>(threads_.size());
      }
      job_ = &job;
      wanted_ = helpers;
      running_ = helpers;
      ++generation_;
    }
    wake_.notify_all();
    job(0);
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return running_ == 0; });
    job_ = nullptr;
  }

 private:
  // A thread started for a job waits for that job's generation, which the
  // starter publishes after it: seen is the generation before it.
  void serve(std::int64_t worker, std::uint64_t seen) {
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [&] { return generation_ != seen; });
      seen = generation_;
      if (worker > wanted_) continue;  // this job needs fewer threads
      const std::function<void(std::int64_t)>* job = job_;
      lock.unlock();
      (*job)(worker);
      lock.lock();
      if (--running_ == 0) done_.notify_one();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  const std::function<void(std::int64_t)>* job_ = nullptr;
  std::uint64_t generation_ = 0;
  std::int64_t wanted_ = 0;   // helpers the current job uses: workers 1..wanted_
  std::int64_t running_ = 0;  // helpers still inside the current job
};

// Everything the parallel loops share in one process. A child made by fork()
// has none of its parent's threads and may have inherited locked mutexes, so
// it starts a fresh one (the parent's is left behind, never touched again).
struct process_state {
  std::mutex claim;  // held by the one parallel_for using the pool
  worker_pool pool;

  // The kit's BLAS runs on one thread while any single_threaded_blas lives;
  // the count it had before the first of them is restored after the last.
  std::mutex blas_mutex;
  std::int64_t active = 0;
  int saved_blas_threads = 1;
};

process_state* state = nullptr;
// A child forked while a hold was active still has its BLAS at one thread;
// its next hold gives the kit back this count first.
int blas_threads_to_restore = 0;
std::once_flag state_once;

void start_afresh_after_fork() {
  if (state != nullptr && state->active > 0) blas_threads_to_restore = state->saved_blas_threads;
  state = new process_state;
}

process_state& shared_state() {
  std::call_once(state_once, [] {
    state = new process_state;
    pthread_atfork(nullptr, nullptr, start_afresh_after_fork);
  });
  return *state;
}

}  // namespace

single_threaded_blas::single_threaded_blas() {
  process_state& s = shared_state();
  std::lock_guard lock(s.blas_mutex);
  if (s.active++ > 0) return;
  if (blas_threads_to_restore > 0) {
    openblas_set_num_threads(blas_threads_to_restore);
    blas_threads_to_restore = 0;
  }
  s.saved_blas_threads = openblas_get_num_threads();
  if (s.saved_blas_threads > 1) openblas_set_num_threads(1);
}

// The state may have been replaced by a fork since: the hold is given back to
// the one of this process, which then counts it.
single_threaded_blas::~single_threaded_blas() {
  process_state& s = shared_state();
  std::lock_guard lock(s.blas_mutex);
  if (s.active == 0) return;  // taken in the parent before a fork
  if (--s.active == 0 && s.saved_blas_threads > 1) openblas_set_num_threads(s.saved_blas_threads);
}

std::int64_t parallel_worker_count() {
  process_state& s = shared_state();
  std::lock_guard lock(s.blas_mutex);
  const int threads = s.active > 0 ? s.saved_blas_threads : openblas_get_num_threads();
  return std::max(threads, 1);
}

void parallel_for(std::int64_t count, std::int64_t max_workers,
                  const std::function<void(std::int64_t task, std::int64_t worker)>& body) {
  if (count <= 0) return;
  process_state& s = shared_state();
  const single_threaded_blas hold;
  const std::int64_t workers = std::min(count, max_workers);
  std::unique_lock claim(s.claim, std::defer_lock);
  if (workers <= 1 || !claim.try_lock()) {
    for (std::int64_t task = 0; task < count; ++task) body(task, 0);
    return;
  }

  std::atomic<std::int64_t> next{0};
  std::mutex failure_mutex;
  std::exception_ptr failure;
  s.pool.run(workers, [&](std::int64_t worker) {
    for (std::int64_t task = next++; task < count; task = next++) {
      try {
        body(task, worker);
      } catch (...) {
        std::lock_guard lock(failure_mutex);
        if (!failure) failure = std::current_exception();
        next = count;  // start no further task
      }
    }
  });
  if (failure) std::rethrow_exception(failure);
}

}  // namespace norla
