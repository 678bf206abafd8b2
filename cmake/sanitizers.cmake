# Sanitizer builds: `-DLOFTWISE_SANITIZER=address` (AddressSanitizer with UndefinedBehavior-
# Sanitizer; leaks are checked at exit), `=thread` (ThreadSanitizer), or `=fuzzer` (the
# libFuzzer programs of fuzz/, with ASan and UBSan; see cmake/fuzz.cmake). They live in build
# folders of their own (build-asan, build-tsan, build-fuzz; see scripts/sanitize and
# fuzz/run) and build only the programs their runs need. Every finding fails the run: UBSan
# does not recover.
set(LOFTWISE_SANITIZER "" CACHE STRING "address (ASan + UBSan), thread (TSan) or fuzzer; empty for none")
set_property(CACHE LOFTWISE_SANITIZER PROPERTY STRINGS "" address thread fuzzer)

if(LOFTWISE_SANITIZER STREQUAL "address" OR LOFTWISE_SANITIZER STREQUAL "fuzzer")
  set(LOFTWISE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all)
elseif(LOFTWISE_SANITIZER STREQUAL "thread")
  set(LOFTWISE_SANITIZER_FLAGS -fsanitize=thread)
elseif(NOT LOFTWISE_SANITIZER STREQUAL "")
  message(FATAL_ERROR "LOFTWISE_SANITIZER must be address, thread, fuzzer or empty, not ${LOFTWISE_SANITIZER}")
endif()

if(LOFTWISE_SANITIZER_FLAGS)
  # Frame pointers give whole stacks in every report, also through code built with -O2.
  add_compile_options(${LOFTWISE_SANITIZER_FLAGS} -fno-omit-frame-pointer)
  add_link_options(${LOFTWISE_SANITIZER_FLAGS})
endif()

# The unit and in-process test programs (every backend/tests/<folder>/<module>_test.cpp), as one target
# that the sanitizer builds ask for instead of `all`, which would also build the page, the
# window and the demo release.
file(GLOB LOFTWISE_SANITIZED_TEST_SOURCES CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/tests/*/*_test.cpp)
add_custom_target(unit_tests)
foreach(source IN LISTS LOFTWISE_SANITIZED_TEST_SOURCES)
  get_filename_component(name "${source}" NAME_WE)
  add_dependencies(unit_tests ${name})
endforeach()
