#include "common/parallel_for.h"

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/blas_thread_count.h"

namespace norla {
namespace {

// Runs parallel_for and counts, per task, how often it ran and on which
// worker.
struct task_record {
  std::vector<std::atomic<int>> runs;
  std::vector<std::int64_t> worker;
  explicit task_record(std::int64_t count)
      : runs(static_cast<std::size_t>(count)), worker(static_cast<std::size_t>(count), -1) {}
};

TEST(ParallelFor, EveryTaskRunsOnceOnAWorkerBelowTheLimit) {
  for (const std::int64_t workers : {1, 3, 8}) {
    for (const std::int64_t count : {0, 1, 2, 7, 1000}) {
      task_record record(count);
      parallel_for(count, workers, [&](std::int64_t task, std::int64_t worker) {
        ++record.runs[static_cast<std::size_t>(task)];
        record.worker[static_cast<std::size_t>(task)] = worker;
      });
      for (std::int64_t t = 0; t < count; ++t) {
        EXPECT_EQ(record.runs[static_cast<std::size_t>(t)], 1) << workers << " " << count;
        EXPECT_GE(record.worker[static_cast<std::size_t>(t)], 0);
        EXPECT_LT(record.worker[static_cast<std::size_t>(t)], workers);
      }
    }
  }
}

TEST(ParallelFor, TasksRunOnSeveralThreadsAtOnce) {
  // Every task waits until two of them are inside at once; on one thread
  // alone this would never end, so a time limit stands in.
  std::atomic<int> inside{0};
  std::atomic<bool> met{false};
  parallel_for(4, 4, [&](std::int64_t, std::int64_t) {
    ++inside;
    for (int spin = 0; spin < 2000 && !met; ++spin) {
      if (inside >= 2) met = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  EXPECT_TRUE(met);
}

TEST(ParallelFor, TheKitRunsOneThreadWhileTasksRunAndGetsItsCountBack) {
  const blas_testing::scoped_thread_count threads(4);
  EXPECT_EQ(parallel_worker_count(std::int64_t{1} << 40), 4);
  std::vector<int> seen(6, 0);
  std::vector<std::int64_t> counted(6, 0);
  parallel_for(6, 4, [&](std::int64_t task, std::int64_t) {
    seen[static_cast<std::size_t>(task)] = blas_thread_count();
    counted[static_cast<std::size_t>(task)] = parallel_worker_count(std::int64_t{1} << 40);
  });
  for (std::size_t t = 0; t < seen.size(); ++t) {
    EXPECT_EQ(seen[t], 1) << t;
    // The count held back; the OpenMP build's pool threads hold their own.
    if (kit_blas_threading() == blas_threading::pthreads) {
      EXPECT_EQ(counted[t], 4) << t;
    }
  }
  EXPECT_EQ(blas_thread_count(), 4);
}

// Small work stays on the caller; work grows its threads up to the kit's count.
TEST(ParallelFor, WorkerCountFollowsTheWorkUpToTheKitsCount) {
  const blas_testing::scoped_thread_count threads(4);
  EXPECT_EQ(parallel_worker_count(0), 1);
  EXPECT_EQ(parallel_worker_count(min_work_per_worker - 1), 1);
  EXPECT_EQ(parallel_worker_count(3 * min_work_per_worker), 3);
  EXPECT_EQ(parallel_worker_count(100 * min_work_per_worker), 4);
}

TEST(ParallelFor, AThrownExceptionReachesTheCallerAndThePoolServesOn) {
  for (const std::int64_t workers : {1, 4}) {
    std::atomic<int> ran{0};
    EXPECT_THROW(parallel_for(100, workers,
                              [&](std::int64_t task, std::int64_t) {
                                ++ran;
                                if (task == 0) throw std::runtime_error("task 0");
                                std::this_thread::sleep_for(std::chrono::milliseconds(1));
                              }),
                 std::runtime_error);
    EXPECT_LT(ran, 100);  // no task starts after the throw
    std::atomic<int> after{0};
    parallel_for(50, workers, [&](std::int64_t, std::int64_t) { ++after; });
    EXPECT_EQ(after, 50);
  }
}

TEST(ParallelFor, NestedAndConcurrentCallsAllFinish) {
  // A loop inside a task, and loops from several threads at once: the pool
  // serves one, the others run on their callers.
  std::vector<std::thread> callers;
  std::vector<std::int64_t> sums(4, 0);
  for (std::size_t c = 0; c < sums.size(); ++c) {
    callers.emplace_back([&, c] {
      std::vector<std::int64_t> partial(8, 0);
      parallel_for(8, 4, [&](std::int64_t task, std::int64_t) {
        std::atomic<std::int64_t> inner{0};
        parallel_for(100, 4, [&](std::int64_t i, std::int64_t) { inner += i; });
        partial[static_cast<std::size_t>(task)] = inner;
      });
      for (const std::int64_t s : partial) sums[c] += s;
    });
  }
  for (std::thread& t : callers) t.join();
  for (const std::int64_t s : sums) EXPECT_EQ(s, 8 * 4950);
}

TEST(ParallelFor, AForkedChildRunsItsOwnLoops) {
  const blas_testing::scoped_thread_count threads(4);
  std::atomic<int> warm{0};
  parallel_for(16, 4, [&](std::int64_t, std::int64_t) { ++warm; });  // the pool exists
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    std::atomic<int> ran{0};
    parallel_for(64, 4, [&](std::int64_t, std::int64_t) { ++ran; });
    _exit(ran == 64 && blas_thread_count() == 4 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace norla
