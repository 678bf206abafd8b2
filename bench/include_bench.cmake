# Builds the bench programs without touching the top-level CMakeLists.txt:
#   cmake -S . -B build -DCMAKE_PROJECT_INCLUDE=$PWD/bench/include_bench.cmake
set(LOFTWISE_BENCH_TARGETS "${CMAKE_CURRENT_LIST_DIR}/CMakeLists.txt")
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL include "${LOFTWISE_BENCH_TARGETS}")
