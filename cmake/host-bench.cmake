# The benchmark of the driver's operations on the host platform (bench/,
# `make bench`), built in its own optimised preset (bench) only.
option(DISKSMART_BENCH "Build the benchmark (Google Benchmark, callgrind client requests)" OFF)
if(NOT DISKSMART_BENCH)
  return()
endif()
find_package(benchmark REQUIRED)
add_executable(disksmart_bench ${CMAKE_SOURCE_DIR}/bench/bench.cpp ${CMAKE_BINARY_DIR}/generated/string_package.cpp)
target_link_libraries(disksmart_bench PRIVATE disksmart_host disksmart_driver benchmark::benchmark)
target_compile_options(disksmart_bench PRIVATE -Wall -Wextra -Wno-unused-parameter)
