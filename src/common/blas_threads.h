// The kit's BLAS thread count: where each build of the kit keeps it, holding
// it at one thread for work whose parallelism is the module's own, and giving
// back only what a hold took.
#pragma once

#include <cstdint>
#include <optional>

namespace norla {

// How the kit's build splits a BLAS call over threads.
enum class blas_threading {
  sequential,  // never; there is no count to hold
  pthreads,    // over its own threads; one count serves the whole process
  openmp,      // over an OpenMP team; each thread has a count of its own
};
blas_threading kit_blas_threading();

// Threads a BLAS call made now from this thread would be split over.
int blas_thread_count();

// blas_thread_count() as it would be without the holds now active: the
// threads the kit is allowed, which the module's own loops use in its place.
int unheld_blas_thread_count();

// Holds the kit's BLAS at one thread while it lives, for work whose
// parallelism comes from parallel_for: between the loops the kit's own idle
// threads would otherwise spin beside the loops' threads, and its threaded
// calls would round differently from single-threaded ones.
//
// With the OpenMP build the hold is this thread's alone. With the pthreads
// build the count is the process's: holds nest and may overlap across
// threads, and the last to end gives back the count the first found, unless
// someone set a count other than one meanwhile, which then stands (a count of
// one set meanwhile cannot be told from the hold's own).
class single_threaded_blas {
 public:
  single_threaded_blas();
  ~single_threaded_blas();
  single_threaded_blas(const single_threaded_blas&) = delete;
  single_threaded_blas& operator=(const single_threaded_blas&) = delete;
};

// Counts a fit while it runs. Fits running side by side share the cores
// through their own threads; the kit's threads would only crowd the same
// cores, each fit's calls starting a full set of them. So while more than one
// fit runs the kit is held at one thread: with the pthreads build for the
// whole process, with the OpenMP build on the thread of every fit that
// started while another ran.
class concurrent_fit {
 public:
  concurrent_fit();
  ~concurrent_fit();
  concurrent_fit(const concurrent_fit&) = delete;
  concurrent_fit& operator=(const concurrent_fit&) = delete;

 private:
  std::optional<single_threaded_blas> own_hold_;
};

// Fits of at most this many features give the same numbers at every thread
// count and beside any other work: nearly every threaded routine of the kit
// (products, solves, factorizations) rounds differently at other counts on
// some of its kernels, so such a fit runs the kit at one thread and takes its
// parallelism from parallel_for, over partitions fixed by the data's shape.
// A wider fit leaves the kit its threads for its p x p work, where they pay.
inline constexpr std::int64_t reproducible_max_features = 256;

// Holds the kit at one thread while a fit of `features` columns runs, when
// that fit is one whose numbers must not depend on the thread count.
class reproducible_fit_blas {
 public:
  explicit reproducible_fit_blas(std::int64_t features) {
    if (features <= reproducible_max_features) hold_.emplace();
  }

 private:
  std::optional<single_threaded_blas> hold_;
};

// In a child made by fork(), gives the kit back the count that the parent's
// holds had taken, unless someone set a count since; nothing elsewhere. For a
// hook run in the child once the fork is complete: during fork() itself the
// kit is between its own fork handlers. Without the call the child's first
// hold gives the count back.
void give_back_count_after_fork();

// For threads that only ever run the module's tasks: their BLAS calls run on
// them alone for good. Matters to the OpenMP build only, whose count is per
// thread and starts at the process default on a new thread.
void keep_blas_on_this_thread();

}  // namespace norla
