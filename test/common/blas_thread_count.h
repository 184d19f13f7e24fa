// The kit's BLAS thread count set for a scope and given back after it, for
// tests of work whose split over threads follows that count.
#pragma once

#include <cblas.h>

namespace norla::blas_testing {

class scoped_thread_count {
 public:
  explicit scoped_thread_count(int count) : saved_(openblas_get_num_threads()) {
    openblas_set_num_threads(count);
  }
  ~scoped_thread_count() { openblas_set_num_threads(saved_); }
  scoped_thread_count(const scoped_thread_count&) = delete;
  scoped_thread_count& operator=(const scoped_thread_count&) = delete;

 private:
  int saved_;
};

}  // namespace norla::blas_testing
