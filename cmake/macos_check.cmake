# `make check-macos` as a test: the macOS sources compiled here against GNUstep's headers
# (scripts/check-macos). A Mac builds them for real instead.
if(NOT APPLE)
  add_test(NAME check_macos COMMAND bash ${CMAKE_SOURCE_DIR}/scripts/check-macos ${CMAKE_BINARY_DIR}/macos-check)
  set_tests_properties(check_macos PROPERTIES TIMEOUT 600)
endif()
