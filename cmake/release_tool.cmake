# ---- loftwise-release, the vendor's release tool -----------------------------------------------
# Included by the top-level CMakeLists.txt after the layers' libraries and loftwise_signing
# (cmake/feed_signing.cmake) are defined. The tool's modules form a library of their own, so
# their tests (backend/tests/release/) link them; it links the layers its sources include.
file(GLOB LOFTWISE_RELEASE_SOURCES CONFIGURE_DEPENDS tools/release/*.cpp)
list(FILTER LOFTWISE_RELEASE_SOURCES EXCLUDE REGEX "/main\\.cpp$")
file(GLOB LOFTWISE_RELEASE_HEADERS CONFIGURE_DEPENDS tools/release/*.hpp)
add_library(loftwise_release STATIC ${LOFTWISE_RELEASE_SOURCES})
target_include_directories(loftwise_release PUBLIC tools)
target_link_libraries(loftwise_release PUBLIC loftwise_signing)
loftwise_link_layers(loftwise_release PUBLIC ${LOFTWISE_RELEASE_SOURCES} ${LOFTWISE_RELEASE_HEADERS})
add_executable(loftwise-release tools/release/main.cpp)
target_link_libraries(loftwise-release PRIVATE loftwise_release)
add_dependencies(loftwise-release side_executables)  # check --full lists archives with the 7z beside it

# Called after the test folder is added: every test program of backend/tests/release links
# the tool's library.
function(loftwise_link_release_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/tests/release/*_test.cpp)
  foreach(source IN LISTS tests)
    get_filename_component(name "${source}" NAME_WE)
    if(TARGET ${name})
      target_link_libraries(${name} PRIVATE loftwise_release)
    endif()
  endforeach()
endfunction()
