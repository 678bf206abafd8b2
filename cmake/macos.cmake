# The installer on macOS, included from CMakeLists.txt on Apple systems in place of the GTK
# shell: the Cocoa shell and "<product name> Installer.app" with the page embedded in its
# executable, 7z beside the executable, and an Info.plist written by backend/tools/bundle_info.cpp.
# Architectures and the oldest macOS come from CMAKE_OSX_ARCHITECTURES and
# CMAKE_OSX_DEPLOYMENT_TARGET (set before project(): arm64;x86_64 and 11.0 by default).
enable_language(OBJCXX)
find_library(LOFTWISE_COCOA_FRAMEWORK Cocoa REQUIRED)
find_library(LOFTWISE_WEBKIT_FRAMEWORK WebKit REQUIRED)
include(${CMAKE_SOURCE_DIR}/cmake/archiver.cmake)

file(GLOB LOFTWISE_COCOA_SOURCES CONFIGURE_DEPENDS backend/src/shell/cocoa/*.mm)
set_source_files_properties(${LOFTWISE_COCOA_SOURCES} PROPERTIES COMPILE_OPTIONS "-fobjc-arc")
add_library(loftwise_cocoa STATIC ${LOFTWISE_COCOA_SOURCES} ${CMAKE_BINARY_DIR}/generated/page_assets.cpp)
target_link_libraries(loftwise_cocoa PUBLIC loftwise_shell ${LOFTWISE_COCOA_FRAMEWORK} ${LOFTWISE_WEBKIT_FRAMEWORK})

# The bundle is laid out by hand rather than with MACOSX_BUNDLE, so that CMake's own
# Info.plist never replaces ours.
set(LOFTWISE_INSTALLER_NAME "${LOFTWISE_PRODUCT_NAME} Installer")
set(LOFTWISE_BUNDLE_EXECUTABLE_DIR "${CMAKE_BINARY_DIR}/bin/${LOFTWISE_INSTALLER_NAME}.app/Contents/MacOS")
add_executable(loftwise backend/src/main.cpp)
set_target_properties(loftwise PROPERTIES
  OUTPUT_NAME "${LOFTWISE_INSTALLER_NAME}"
  RUNTIME_OUTPUT_DIRECTORY "${LOFTWISE_BUNDLE_EXECUTABLE_DIR}")
target_link_libraries(loftwise PRIVATE loftwise_cocoa)

add_executable(loftwise-bundle-info backend/tools/bundle_info.cpp backend/src/platform/portable_bundle.cpp)
target_include_directories(loftwise-bundle-info PRIVATE backend/src)

add_custom_command(TARGET loftwise POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E copy "${LOFTWISE_7ZZ}" "${LOFTWISE_BUNDLE_EXECUTABLE_DIR}/7z"
  COMMAND $<TARGET_FILE:loftwise-bundle-info> "${CMAKE_BINARY_DIR}/bin" "${LOFTWISE_INSTALLER_NAME}"
          "${LOFTWISE_PRODUCT_ID}.installer" "${LOFTWISE_VERSION}"
  COMMENT "Finishing ${LOFTWISE_INSTALLER_NAME}.app"
  VERBATIM)
add_dependencies(loftwise loftwise-bundle-info)
