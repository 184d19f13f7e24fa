# Warning, floating-point and sanitizer settings shared by every target of the
# project.
add_library(norla_options INTERFACE)
target_compile_options(norla_options INTERFACE -Wall -Wextra)
# No a * b + c becomes a fused multiply-add, whatever the target offers: the
# project's own arithmetic rounds alike under any -march or architecture, and
# code that relies on each operation being rounded on its own (SIMD lane pairs
# giving the bits of single targets) holds. It follows CMAKE_CXX_FLAGS, so wins.
target_compile_options(norla_options INTERFACE -ffp-contract=off)
if(NORLA_WERROR)
  target_compile_options(norla_options INTERFACE -Werror)
endif()
if(NORLA_SANITIZE)
  set(_norla_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  target_compile_options(norla_options INTERFACE ${_norla_sanitize})
  target_link_options(norla_options INTERFACE ${_norla_sanitize})
endif()

# norla_add_library(name DIRECTORY dir DEPENDS ...): a static library of the
# .cc files directly in dir. Headers are found from src/.
function(norla_add_library name)
  cmake_parse_arguments(ARG "" "DIRECTORY" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIRECTORY}/*.cc)
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} PUBLIC ${ARG_DEPENDS} norla_options)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${name} INTERFACE ${ARG_DEPENDS} norla_options)
  endif()
endfunction()

# norla_add_test(name DIRECTORY dir DEPENDS ...): one GoogleTest program of the
# *_test.cc files directly in dir, each test registered with CTest.
function(norla_add_test name)
  cmake_parse_arguments(ARG "" "DIRECTORY;TIMEOUT" "DEPENDS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${ARG_DIRECTORY}/*_test.cc)
  if(NOT sources)
    return()
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${name} ${sources})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/test)
  target_link_libraries(${name} PRIVATE ${ARG_DEPENDS} GTest::gtest GTest::gtest_main norla_options)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT ${ARG_TIMEOUT})
endfunction()
