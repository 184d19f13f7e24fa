// Forward real-to-complex FFT.
#pragma once

#include "n_array/n_array.h"

namespace norla {

// In place: buffer holds n + 2 doubles, the first n real inputs. On return it
// holds the n/2 + 1 coefficients sum_t x_t exp(-2 pi i k t / n), unscaled, real
// and imaginary parts interleaved. A negative n is std::length_error.
void real_fft_forward(double* buffer, index_t n);

}  // namespace norla
