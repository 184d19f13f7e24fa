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

# Use the kit's own cblas_dgemmt when it has one; otherwise ours serves.
include(CheckCXXSymbolExists)
set(CMAKE_REQUIRED_INCLUDES ${NORLA_CBLAS_INCLUDE_DIR})
set(CMAKE_REQUIRED_LIBRARIES ${NORLA_OPENBLAS_LIBRARY})
check_cxx_symbol_exists(cblas_dgemmt cblas.h NORLA_HAVE_CBLAS_DGEMMT)
unset(CMAKE_REQUIRED_INCLUDES)
unset(CMAKE_REQUIRED_LIBRARIES)
if(NORLA_HAVE_CBLAS_DGEMMT)
  target_compile_definitions(norla_kit INTERFACE NORLA_HAVE_CBLAS_DGEMMT=1)
endif()
