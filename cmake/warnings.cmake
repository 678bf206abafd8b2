# Compiler warnings of every build folder (the GCC builds, the sanitizer and fuzz builds, and
# a Mac's clang). scripts/check-macos passes the same set to clang 16 by hand.
#
# Beyond -Wall -Wextra: shadowed names, classes with virtual functions but no virtual
# destructor, hidden overloads, casts that drop const, arithmetic on void*, unchecked
# printf formats, stray semicolons; and with GCC, repeated conditions and branches and
# suspicious logical operators. Each found little or nothing here, so they cost nothing to keep.
# Left out: -Wconversion and -Wsign-conversion (hundreds of size_t/int mixes the code checks
# by hand), -Wuseless-cast (the casts keep types that differ between Linux and macOS),
# -Wmissing-declarations (LLVMFuzzerTestOneInput has no declaration to see).
# GCC 12 reports many false maybe-uninitialized warnings around std::optional.
add_compile_options(-Wall -Wextra -Wshadow -Wnon-virtual-dtor -Woverloaded-virtual -Wcast-qual -Wpointer-arith -Wformat=2
                    -Wextra-semi)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wduplicated-cond -Wduplicated-branches -Wlogical-op -Wno-maybe-uninitialized)
endif()

# Warnings are errors where CI builds (CI=true at configure time, as .ci/run and hosted
# runners set it); a developer's build only reports them. The choice is kept in the cache,
# so a later reconfigure without CI in the environment keeps it.
if("$ENV{CI}" STREQUAL "true")
  set(LOFTWISE_WARNINGS_AS_ERRORS_DEFAULT ON)
else()
  set(LOFTWISE_WARNINGS_AS_ERRORS_DEFAULT OFF)
endif()
option(LOFTWISE_WARNINGS_AS_ERRORS "stop the build on compiler warnings (default: on when CI=true)"
       ${LOFTWISE_WARNINGS_AS_ERRORS_DEFAULT})
if(LOFTWISE_WARNINGS_AS_ERRORS)
  add_compile_options(-Werror)
  # Generated sources (build settings, the embedded page, key tables under
  # <build>/generated) are not code anyone edits: their warnings are shown, never fatal.
  # Run once every target exists, wherever it was defined.
  function(loftwise_generated_sources_without_werror directory)
    get_property(targets DIRECTORY "${directory}" PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(sources ${target} SOURCES)
      if(NOT sources)
        continue()
      endif()
      foreach(source IN LISTS sources)
        if(source MATCHES "^${CMAKE_BINARY_DIR}/generated/")
          set_property(SOURCE "${source}" TARGET_DIRECTORY ${target} APPEND PROPERTY COMPILE_OPTIONS -Wno-error)
        endif()
      endforeach()
    endforeach()
    get_property(subdirectories DIRECTORY "${directory}" PROPERTY SUBDIRECTORIES)
    foreach(subdirectory IN LISTS subdirectories)
      loftwise_generated_sources_without_werror("${subdirectory}")
    endforeach()
  endfunction()
  cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL loftwise_generated_sources_without_werror ${CMAKE_SOURCE_DIR})
endif()
