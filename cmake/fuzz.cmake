# The fuzz targets of fuzz/: one LLVMFuzzerTestOneInput per hostile input the installer reads.
#
# Every build replays each target's seed corpus (fuzz/corpus/<name>, crash inputs included)
# as the ctest test fuzz_replay.<name>, with a small driver instead of libFuzzer.
#
# The build with -DLOFTWISE_SANITIZER=fuzzer (folder build-fuzz, driven by fuzz/run) links
# them with libFuzzer instead. clang 14 cannot compile this tree (its C++20 support lacks what
# libstdc++ 12's <expected> needs), so GCC compiles it with ASan, UBSan and its coverage
# callbacks (-fsanitize-coverage=trace-pc,trace-cmp), and libFuzzer from clang 14's runtime
# (package libclang-rt-14-dev) drives it. That libFuzzer takes comparisons from GCC's
# trace-cmp as they are, but refuses GCC's per-block trace-pc callback; its definition is
# made weak in a copy of the library so that ours (fuzz/gcc_coverage.cpp) counts the edges.
set(LOFTWISE_FUZZ_TARGETS feed url report_config file_name page_command report_form installer_log)
# Each target links the layers that it and the shared fuzz headers include.
file(GLOB LOFTWISE_FUZZ_HEADERS CONFIGURE_DEPENDS fuzz/*.hpp)

if(LOFTWISE_SANITIZER STREQUAL "fuzzer")
  file(GLOB LOFTWISE_LIBFUZZER_CANDIDATES
    /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a
    /usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-${CMAKE_SYSTEM_PROCESSOR}.a)
  if(NOT LOFTWISE_LIBFUZZER_CANDIDATES)
    message(FATAL_ERROR "libFuzzer not found: install libclang-rt-14-dev (scripts/bootstrap does)")
  endif()
  list(GET LOFTWISE_LIBFUZZER_CANDIDATES 0 LOFTWISE_LIBFUZZER)
  set(LOFTWISE_LIBFUZZER_FOR_GCC ${CMAKE_BINARY_DIR}/fuzz/libfuzzer_for_gcc.a)
  add_custom_command(
    OUTPUT ${LOFTWISE_LIBFUZZER_FOR_GCC}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fuzz
    COMMAND ${CMAKE_OBJCOPY} --weaken-symbol=__sanitizer_cov_trace_pc ${LOFTWISE_LIBFUZZER} ${LOFTWISE_LIBFUZZER_FOR_GCC}
    DEPENDS ${LOFTWISE_LIBFUZZER}
    COMMENT "libFuzzer with our own trace-pc callback")
  add_custom_target(libfuzzer_for_gcc DEPENDS ${LOFTWISE_LIBFUZZER_FOR_GCC})

  # Coverage for the code under test: the layers' libraries and the targets themselves.
  set(LOFTWISE_COVERAGE_FLAGS -fsanitize-coverage=trace-pc,trace-cmp)
  foreach(layer IN LISTS LOFTWISE_LAYERS)
    get_target_property(loftwise_layer_type loftwise_${layer} TYPE)
    if(NOT loftwise_layer_type STREQUAL "INTERFACE_LIBRARY")
      target_compile_options(loftwise_${layer} PRIVATE ${LOFTWISE_COVERAGE_FLAGS})
    endif()
  endforeach()

  add_custom_target(fuzz_targets)
  foreach(name IN LISTS LOFTWISE_FUZZ_TARGETS)
    add_executable(fuzz_${name} fuzz/${name}_fuzzer.cpp fuzz/gcc_coverage.cpp)
    target_compile_options(fuzz_${name} PRIVATE ${LOFTWISE_COVERAGE_FLAGS})
    target_include_directories(fuzz_${name} PRIVATE fuzz)
    target_link_libraries(fuzz_${name} PRIVATE ${LOFTWISE_LIBFUZZER_FOR_GCC})
    loftwise_link_layers(fuzz_${name} fuzz/${name}_fuzzer.cpp ${LOFTWISE_FUZZ_HEADERS})
    add_dependencies(fuzz_${name} libfuzzer_for_gcc)
    add_dependencies(fuzz_targets fuzz_${name})
  endforeach()
elseif(NOT LOFTWISE_SANITIZER STREQUAL "thread")
  add_custom_target(fuzz_replays)
  foreach(name IN LISTS LOFTWISE_FUZZ_TARGETS)
    add_executable(fuzz_${name}_replay fuzz/${name}_fuzzer.cpp fuzz/replay_main.cpp)
    target_include_directories(fuzz_${name}_replay PRIVATE fuzz)
    loftwise_link_layers(fuzz_${name}_replay fuzz/${name}_fuzzer.cpp ${LOFTWISE_FUZZ_HEADERS})
    add_dependencies(fuzz_replays fuzz_${name}_replay)
    add_test(NAME fuzz_replay.${name} COMMAND fuzz_${name}_replay ${CMAKE_SOURCE_DIR}/fuzz/corpus/${name})
    set_tests_properties(fuzz_replay.${name} PROPERTIES TIMEOUT 300)
  endforeach()
endif()
