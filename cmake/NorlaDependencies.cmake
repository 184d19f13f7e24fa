# The numerical kit: OpenBLAS (CBLAS), LAPACKE over it, FFTW3 for the real FFT.
find_path(NORLA_CBLAS_INCLUDE_DIR cblas.h PATH_SUFFIXES openblas)
find_library(NORLA_OPENBLAS_LIBRARY NAMES openblas REQUIRED)
find_path(NORLA_LAPACKE_INCLUDE_DIR lapacke.h PATH_SUFFIXES lapacke)
find_library(NORLA_LAPACKE_LIBRARY NAMES lapacke REQUIRED)
find_path(NORLA_FFTW_INCLUDE_DIR fftw3.h)
find_library(NORLA_FFTW_LIBRARY NAMES fftw3 REQUIRED)
find_package(fmt REQUIRED)
find_package(Threads REQUIRED)

foreach(var NORLA_CBLAS_INCLUDE_DIR NORLA_LAPACKE_INCLUDE_DIR NORLA_FFTW_INCLUDE_DIR)
  if(NOT ${var})
    message(FATAL_ERROR "${var} not found: run scripts/setup")
  endif()
endforeach()

add_library(norla_kit INTERFACE)
target_include_directories(norla_kit SYSTEM INTERFACE
  ${NORLA_CBLAS_INCLUDE_DIR} ${NORLA_LAPACKE_INCLUDE_DIR} ${NORLA_FFTW_INCLUDE_DIR})
target_link_libraries(norla_kit INTERFACE
  ${NORLA_LAPACKE_LIBRARY} ${NORLA_OPENBLAS_LIBRARY} ${NORLA_FFTW_LIBRARY} Threads::Threads)

include(CheckCXXSourceCompiles)
include(CheckCXXSymbolExists)
set(CMAKE_REQUIRED_INCLUDES ${NORLA_CBLAS_INCLUDE_DIR})
set(CMAKE_REQUIRED_LIBRARIES ${NORLA_OPENBLAS_LIBRARY})

# The thread pool holds OpenBLAS's own thread count, which only OpenBLAS's
# cblas.h declares and only its library defines: say so here rather than fail
# in the middle of the build. The results are cached per header directory and
# library, so that pointing at others, or a failure, checks again.
set(_norla_openblas_probe [[
#include <cblas.h>
int main() {
  openblas_set_num_threads(openblas_get_num_threads());
  return openblas_get_parallel();
}
]])
set(_norla_openblas_pair "${NORLA_CBLAS_INCLUDE_DIR}|${NORLA_OPENBLAS_LIBRARY}")
if(NOT _norla_openblas_pair STREQUAL NORLA_OPENBLAS_CHECKED_PAIR)
  unset(NORLA_CBLAS_H_IS_OPENBLAS CACHE)
  unset(NORLA_OPENBLAS_LIBRARY_LINKS CACHE)
endif()
set(_norla_openblas_install
  "Install OpenBLAS's development files (Debian: libopenblas-dev, which scripts/setup installs)")
# The header alone first: compile without linking.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
check_cxx_source_compiles("${_norla_openblas_probe}" NORLA_CBLAS_H_IS_OPENBLAS)
unset(CMAKE_TRY_COMPILE_TARGET_TYPE)
if(NOT NORLA_CBLAS_H_IS_OPENBLAS)
  unset(NORLA_CBLAS_H_IS_OPENBLAS CACHE)
  message(FATAL_ERROR
    "${NORLA_CBLAS_INCLUDE_DIR}/cblas.h is not OpenBLAS's: it does not declare "
    "openblas_set_num_threads, openblas_get_num_threads and openblas_get_parallel, "
    "which the build needs. ${_norla_openblas_install}, then configure again with "
    "NORLA_CBLAS_INCLUDE_DIR unset or set to OpenBLAS's include directory "
    "(Debian: /usr/include/<triplet>/openblas-pthread or openblas-openmp).")
endif()
check_cxx_source_compiles("${_norla_openblas_probe}" NORLA_OPENBLAS_LIBRARY_LINKS)
if(NOT NORLA_OPENBLAS_LIBRARY_LINKS)
  unset(NORLA_OPENBLAS_LIBRARY_LINKS CACHE)
  message(FATAL_ERROR
    "${NORLA_OPENBLAS_LIBRARY} is not an OpenBLAS library that links: a program calling "
    "openblas_set_num_threads, openblas_get_num_threads and openblas_get_parallel does not "
    "link against it (CMakeFiles/CMakeConfigureLog.yaml has the linker's output). "
    "${_norla_openblas_install}, then configure again with NORLA_OPENBLAS_LIBRARY unset or "
    "set to OpenBLAS's libopenblas.so.")
endif()
set(NORLA_OPENBLAS_CHECKED_PAIR "${_norla_openblas_pair}" CACHE INTERNAL
  "Header directory and library the OpenBLAS checks ran on")

# Use the kit's own cblas_dgemmt when it has one; otherwise ours serves.
check_cxx_symbol_exists(cblas_dgemmt cblas.h NORLA_HAVE_CBLAS_DGEMMT)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NORLA_HAVE_CBLAS_DGEMMT)
  target_compile_definitions(norla_kit INTERFACE NORLA_HAVE_CBLAS_DGEMMT=1)
endif()
