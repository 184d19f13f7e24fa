// Tasks spread over the threads the numerical kit's BLAS is allowed.
#pragma once

#include <cstdint>
#include <functional>

#include "common/blas_threads.h"

namespace norla {

// Threads worth giving to `work` multiply-adds (or as costly steps) in all:
// one per min_work_per_worker of them, and no more than the kit's BLAS is
// allowed (as the kit's build reads OPENBLAS_NUM_THREADS, GOTO_NUM_THREADS
// and OMP_NUM_THREADS, or what the program set since); at least 1. Waking a thread and handing it tasks costs tens of
// microseconds, more on a loaded machine, so small work stays on the caller.
// Only how many threads run changes with it, never how the work is split.
inline constexpr std::int64_t min_work_per_worker = std::int64_t{1} << 21;
std::int64_t parallel_worker_count(std::int64_t work);

// Runs body(task, worker) once for every task in [0, count), on at most
// max_workers threads, the calling one among them; worker < max_workers names
// the thread running the task, so that each thread can keep its own scratch.
//
// While the tasks run, the kit's BLAS is held at one thread
// (single_threaded_blas): the tasks are the parallelism, and a task's numbers
// never depend on how many threads the kit would have split its calls over.
// Tasks that write disjoint outputs therefore give the same numbers whatever
// the thread count. The pool's own threads keep the kit at one thread for good.
//
// One parallel_for runs at a time; a call made while another runs (from
// another thread, or from a task) runs its tasks on the calling thread alone.
// No task starts after one has thrown; the first exception thrown is rethrown
// once the tasks already running have ended.
void parallel_for(std::int64_t count, std::int64_t max_workers,
                  const std::function<void(std::int64_t task, std::int64_t worker)>& body);

}  // namespace norla
