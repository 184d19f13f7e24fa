#include "common/blas_threads.h"

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <thread>

#include <cblas.h>
#include <gtest/gtest.h>

#include "common/blas_thread_count.h"

namespace norla {
namespace {

// Counts are read through blas_thread_count(), the count a call from this
// thread would use: the process's with the pthreads build, the thread's own
// with the OpenMP build.

TEST(SingleThreadedBlas, HoldsNestAndTheLastGivesTheCountBack) {
  const blas_testing::scoped_thread_count threads(4);
  {
    const single_threaded_blas outer;
    EXPECT_EQ(unheld_blas_thread_count(), 4);
    {
      const single_threaded_blas inner;
      EXPECT_EQ(blas_thread_count(), 1);
    }
    EXPECT_EQ(blas_thread_count(), 1);  // still held by the outer
  }
  EXPECT_EQ(blas_thread_count(), 4);
}

// A count set by someone else while a hold lives stands after it, in each
// order a user's own scoped limit can take around a fit.
TEST(SingleThreadedBlas, GivesBackOnlyWhatItTook) {
  const blas_testing::scoped_thread_count threads(4);
  {
    const single_threaded_blas hold;
    openblas_set_num_threads(3);  // set during the hold
  }
  EXPECT_EQ(blas_thread_count(), 3);

  openblas_set_num_threads(2);  // a limit entered before the hold...
  {
    const single_threaded_blas hold;
    EXPECT_EQ(blas_thread_count(), 1);
    openblas_set_num_threads(4);  // ...and left during it
  }
  EXPECT_EQ(blas_thread_count(), 4);

  openblas_set_num_threads(1);  // nothing to take
  { const single_threaded_blas hold; }
  EXPECT_EQ(blas_thread_count(), 1);
}

TEST(SingleThreadedBlas, HoldsOnOtherThreadsOverlap) {
  if (kit_blas_threading() != blas_threading::pthreads) GTEST_SKIP() << "per-thread counts";
  const blas_testing::scoped_thread_count threads(4);
  std::optional<single_threaded_blas> first;
  first.emplace();
  std::thread([] {
    const single_threaded_blas second;
    EXPECT_EQ(unheld_blas_thread_count(), 4);
  }).join();
  EXPECT_EQ(blas_thread_count(), 1);  // the first still holds
  first.reset();
  EXPECT_EQ(blas_thread_count(), 4);
}

TEST(ConcurrentFit, AFitAloneKeepsTheKitsThreads) {
  const blas_testing::scoped_thread_count threads(4);
  {
    const concurrent_fit alone;
    EXPECT_EQ(blas_thread_count(), 4);
  }
  EXPECT_EQ(blas_thread_count(), 4);
}

// A fit that starts while another runs runs its BLAS calls on one thread;
// with the pthreads build so does the first, until one of them ends.
TEST(ConcurrentFit, FitsSideBySideHoldTheKitAtOneThread) {
  const blas_testing::scoped_thread_count threads(4);
  std::optional<concurrent_fit> first;
  first.emplace();
  int in_company = 0;
  std::thread([&] {
    const blas_testing::scoped_thread_count own(4);  // the OpenMP build's count is per thread
    const concurrent_fit second;
    in_company = blas_thread_count();
  }).join();
  EXPECT_EQ(in_company, 1);
  EXPECT_EQ(blas_thread_count(), 4);  // alone again
  {
    const concurrent_fit second;
    EXPECT_EQ(blas_thread_count(), 1);
  }
  first.reset();
  EXPECT_EQ(blas_thread_count(), 4);
}

TEST(SingleThreadedBlas, AChildForkedDuringAHoldGetsTheKitsThreadsBack) {
  if (kit_blas_threading() != blas_threading::pthreads) GTEST_SKIP() << "per-thread counts";
  const blas_testing::scoped_thread_count threads(4);
  pid_t child = -1;
  {
    const single_threaded_blas hold;
    child = fork();
    if (child == 0) {
      // The parent's hold does not reach the child: it counts the threads
      // held back, and its next hold gives them back to the kit after it.
      const bool counted = unheld_blas_thread_count() == 4;
      { const single_threaded_blas own; }
      _exit(counted && blas_thread_count() == 4 ? 0 : 1);
    }
  }
  ASSERT_GT(child, 0);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(blas_thread_count(), 4);
}

// The exit status of a child made by fork() during a hold of this thread's,
// which in the child runs `child` and exits with its answer.
template <class Child>
int exit_status_of_child_forked_during_a_hold(Child child) {
  pid_t pid = -1;
  {
    const single_threaded_blas hold;
    pid = fork();
    if (pid == 0) _exit(child() ? 0 : 1);
  }
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

// Given back at once, before any hold of the child's, unless the child set a
// count of its own first.
TEST(SingleThreadedBlas, AForkedChildIsGivenTheCountBackAfterTheFork) {
  if (kit_blas_threading() != blas_threading::pthreads) GTEST_SKIP() << "per-thread counts";
  const blas_testing::scoped_thread_count threads(4);
  EXPECT_EQ(exit_status_of_child_forked_during_a_hold([] {
              const bool held = blas_thread_count() == 1;
              give_back_count_after_fork();
              const bool given_back = blas_thread_count() == 4;
              give_back_count_after_fork();  // owed once only
              openblas_set_num_threads(2);
              give_back_count_after_fork();
              return held && given_back && blas_thread_count() == 2;
            }),
            0);
  EXPECT_EQ(exit_status_of_child_forked_during_a_hold([] {
              openblas_set_num_threads(3);
              give_back_count_after_fork();
              return blas_thread_count() == 3;
            }),
            0);
  EXPECT_EQ(blas_thread_count(), 4);
}

// Nothing is owed without a fork, nor to a process whose count no hold took.
TEST(SingleThreadedBlas, GivingBackAfterAForkChangesNothingElsewhere) {
  const blas_testing::scoped_thread_count threads(4);
  {
    const single_threaded_blas hold;
    give_back_count_after_fork();
    EXPECT_EQ(blas_thread_count(), 1);
  }
  openblas_set_num_threads(1);
  give_back_count_after_fork();
  EXPECT_EQ(blas_thread_count(), 1);
}

}  // namespace
}  // namespace norla
