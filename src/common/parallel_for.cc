#include "common/parallel_for.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace norla {
namespace {

// Waits until ready() holds, for at most spin_time: consecutive loops follow
// each other closely, and a thread that sleeps between them costs a wake-up
// of tens of microseconds on each.
template <class Ready>
bool spin_until(Ready ready) {
  constexpr auto spin_time = std::chrono::microseconds(50);
  const auto start = std::chrono::steady_clock::now();
  for (unsigned i = 1;; ++i) {
    if (ready()) return true;
    if (i % 64 == 0 && std::chrono::steady_clock::now() - start > spin_time) return false;
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
}

// One parallel_for's tasks. Threads claim tasks one at a time until none is
// left; the caller returns once every claimed task has ended, without waiting
// for threads that arrive later, which find nothing to claim and never touch
// the body.
struct task_set {
  task_set(std::int64_t count, const std::function<void(std::int64_t, std::int64_t)>& body)
      : count(count), body(body) {}

  // Runs tasks on this thread until none is left. A task claimed after one
  // has thrown is counted as ended without running.
  void work(std::int64_t worker) {
    for (std::int64_t task = next++; task < count; task = next++) {
      if (!failed.load()) {
        try {
          body(task, worker);
        } catch (...) {
          std::lock_guard lock(failure_mutex);
          if (!failure) failure = std::current_exception();
          failed.store(true);
        }
      }
      ended.fetch_add(1);
    }
  }
  bool finished() const { return ended.load() == count; }

  const std::int64_t count;
  const std::function<void(std::int64_t, std::int64_t)>& body;
  std::atomic<std::int64_t> next{0};
  std::atomic<std::int64_t> ended{0};
  std::atomic<bool> failed{false};
  std::mutex failure_mutex;
  std::exception_ptr failure;
};

// Threads kept waiting for work, the caller of run() being worker 0. They
// live as long as the process: joining them at exit would race the
// interpreter's own shutdown, and a thread asleep on a condition variable
// costs nothing.
class worker_pool {
 public:
  // Runs tasks's tasks on the calling thread and up to `helpers` others, and
  // returns when all have ended. Fewer threads help when they cannot be
  // started.
  void run(const std::shared_ptr<task_set>& tasks, std::int64_t helpers) {
    {
      std::lock_guard lock(mutex_);
      try {
        while (static_cast<std::int64_t>(threads_.size()) < helpers)
          threads_.emplace_back(&worker_pool::serve, this,
                                static_cast<std::int64_t>(threads_.size()) + 1, generation_.load());
      } catch (const std::system_error&) {
        helpers = static_cast<std::int64_t>(threads_.size());
      }
      current_ = tasks;
      wanted_ = helpers;
      generation_.fetch_add(1);
    }
    wake_.notify_all();
    tasks->work(0);
    const auto finished = [&] { return tasks->finished(); };
    if (!spin_until(finished)) {
      std::unique_lock lock(mutex_);
      done_.wait(lock, finished);
    }
  }

 private:
  // A thread started for a job waits for that job's generation, which the
  // starter publishes after it: seen is the generation before it.
  void serve(std::int64_t worker, std::uint64_t seen) {
    keep_blas_on_this_thread();
    for (;;) {
      const auto published = [&] { return generation_.load() != seen; };
      if (!spin_until(published)) {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, published);
      }
      std::shared_ptr<task_set> tasks;
      {
        std::lock_guard lock(mutex_);
        seen = generation_.load();
        if (worker > wanted_) continue;  // this job asked for fewer threads
        tasks = current_;
      }
      tasks->work(worker);
      if (tasks->finished()) {
        std::lock_guard lock(mutex_);
        done_.notify_all();
      }
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  std::vector<std::thread> threads_;
  std::shared_ptr<task_set> current_;  // the latest job, kept until the next
  std::int64_t wanted_ = 0;            // helpers it asked for: workers 1..wanted_
  std::atomic<std::uint64_t> generation_{0};
};

// The pool and its flag, shared by the whole process. A child made by fork()
// has none of its parent's threads and may have inherited locked mutexes, so
// it starts a fresh one (the parent's is left behind, never touched again).
struct process_state {
  // Set by the one parallel_for using the pool. A flag, not a mutex: a task
  // of that loop may itself call parallel_for, which must find it taken.
  std::atomic<bool> pool_taken{false};
  worker_pool pool;
};

process_state* state = nullptr;
std::once_flag state_once;

void start_afresh_after_fork() { state = new process_state; }

process_state& shared_state() {
  std::call_once(state_once, [] {
    state = new process_state;
    pthread_atfork(nullptr, nullptr, start_afresh_after_fork);
  });
  return *state;
}

}  // namespace

std::int64_t parallel_worker_count(std::int64_t work) {
  const std::int64_t worth = std::max<std::int64_t>(work / min_work_per_worker, 1);
  return std::min<std::int64_t>(worth, unheld_blas_thread_count());
}

void parallel_for(std::int64_t count, std::int64_t max_workers,
                  const std::function<void(std::int64_t task, std::int64_t worker)>& body) {
  if (count <= 0) return;
  process_state& s = shared_state();
  const single_threaded_blas hold;
  const std::int64_t workers = std::min(count, max_workers);
  if (workers <= 1 || s.pool_taken.exchange(true)) {
    for (std::int64_t task = 0; task < count; ++task) body(task, 0);
    return;
  }

  struct give_back {
    std::atomic<bool>& taken;
    ~give_back() { taken.store(false); }
  } pool_given_back{s.pool_taken};
  const auto tasks = std::make_shared<task_set>(count, body);
  s.pool.run(tasks, workers - 1);
  if (tasks->failure) std::rethrow_exception(tasks->failure);
}

}  // namespace norla
