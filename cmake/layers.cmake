# ---- the layers: one static library per folder of backend/src ---------------------------------
# Included by the top-level CMakeLists.txt once the dependencies are found.
#
# The order is the drawing under "## Layers" in docs/architecture.md, top first. The build
# reads it through scripts/check_layers, the same reading that checks the includes, so the
# drawing, the include check and the libraries cannot tell different stories. A folder of
# backend/src that the drawing lacks stops the configure.
#
# Folder X becomes loftwise_X, linked PUBLIC to the library of the folder just below it and to
# nothing above. A call upward that compiles through a hand-written declaration therefore has
# no library to resolve it in a program that links only the lower layers (every test of that
# layer does), and with GNU ld the order of the chain is also the order on the link line.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
execute_process(
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_SOURCE_DIR}/scripts/check_layers --list ${CMAKE_SOURCE_DIR}
  OUTPUT_VARIABLE LOFTWISE_LAYERS ERROR_VARIABLE loftwise_layer_errors RESULT_VARIABLE loftwise_layer_result
  OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT loftwise_layer_result EQUAL 0)
  message(FATAL_ERROR "backend/src does not match the layers drawn in docs/architecture.md (\"## Layers\"):\n"
                      "${loftwise_layer_errors}\nAdd the folder to the drawing, at its place in the order.")
endif()
string(REPLACE "\n" ";" LOFTWISE_LAYERS "${LOFTWISE_LAYERS}")
# A new drawing or a new folder configures again.
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${CMAKE_SOURCE_DIR}/docs/architecture.md ${CMAKE_SOURCE_DIR}/scripts/check_layers)
file(GLOB loftwise_source_folders CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_SOURCE_DIR}/backend/src/*)

# What each layer needs besides the layers below it.
set(LOFTWISE_LAYER_DEPENDENCIES_util Threads::Threads OpenSSL::Crypto nlohmann_json::nlohmann_json spdlog::spdlog)
set(LOFTWISE_LAYER_DEPENDENCIES_net CURL::libcurl PkgConfig::IDN2)
set(LOFTWISE_LAYER_DEPENDENCIES_feed yaml-cpp)
set(LOFTWISE_LAYER_DEPENDENCIES_report ZLIB::ZLIB)
if(APPLE)
  # platform/macos.cpp reads the installed application's Info.plist through CFBundle;
  # platform/macos_code_signature.cpp checks a downloaded bundle's code signature.
  # platform/macos_system_proxy.cpp asks CFNetwork for the proxies of an address and the
  # Keychain for a proxy's account.
  set(LOFTWISE_LAYER_DEPENDENCIES_platform "-framework CoreFoundation" "-framework Security" "-framework CFNetwork"
      "-framework SystemConfiguration")
endif()
# Sources that the build writes: the build settings belong to util.
set(LOFTWISE_LAYER_GENERATED_util ${CMAKE_BINARY_DIR}/generated/build_settings.cpp)

set(loftwise_layers_bottom_up ${LOFTWISE_LAYERS})
list(REVERSE loftwise_layers_bottom_up)
set(loftwise_layer_below "")
foreach(layer IN LISTS loftwise_layers_bottom_up)
  if(layer STREQUAL "platform")
    # linux*.cpp or macos*.cpp for the system at hand, and the pure logic of both systems
    # (portable_*.cpp), which is compiled and tested everywhere.
    if(APPLE)
      set(loftwise_system macos)
    else()
      set(loftwise_system linux)
    endif()
    file(GLOB loftwise_layer_sources CONFIGURE_DEPENDS
      backend/src/platform/${loftwise_system}*.cpp backend/src/platform/portable_*.cpp)
  else()
    # The folder's own files only: the native shells in shell/gtk and shell/cocoa are libraries
    # of their own (below in CMakeLists.txt, and cmake/macos.cmake).
    file(GLOB loftwise_layer_sources CONFIGURE_DEPENDS backend/src/${layer}/*.cpp)
  endif()
  list(APPEND loftwise_layer_sources ${LOFTWISE_LAYER_GENERATED_${layer}})
  if(loftwise_layer_sources)
    add_library(loftwise_${layer} STATIC ${loftwise_layer_sources})
    set(loftwise_scope PUBLIC)
  else()
    add_library(loftwise_${layer} INTERFACE)
    set(loftwise_scope INTERFACE)
  endif()
  target_include_directories(loftwise_${layer} ${loftwise_scope} ${CMAKE_SOURCE_DIR}/backend/src)
  target_link_libraries(loftwise_${layer} ${loftwise_scope} ${loftwise_layer_below} ${LOFTWISE_LAYER_DEPENDENCIES_${layer}})
  set(loftwise_layer_below loftwise_${layer})
endforeach()

if(NOT APPLE)
  # platform/linux_system_proxy.cpp asks GIO's proxy resolver (the desktop's settings, PAC).
  # Privately: GIO's compile flags (-pthread's _REENTRANT) must not reach the layers above,
  # whose tests share one precompiled header built without them.
  target_link_libraries(loftwise_platform PRIVATE PkgConfig::GIO)
endif()

# loftwise_link_layers(TARGET [PUBLIC] FILE...): links TARGET with the layer of each backend/src
# folder that the files name in their #include lines ("net/url.hpp": loftwise_net), PRIVATE
# unless told. The layers below come with it, so a test of download/ links download, feed,
# net, platform and util, never core.
function(loftwise_link_layers target)
  set(scope PRIVATE)
  set(files ${ARGN})
  if(ARGV1 STREQUAL "PUBLIC")
    set(scope PUBLIC)
    list(REMOVE_AT files 0)
  endif()
  set(layers "")
  foreach(file IN LISTS files)
    file(STRINGS "${file}" includes REGEX "^[ \t]*#[ \t]*include[ \t]*\"[a-z0-9_]+/")
    foreach(line IN LISTS includes)
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([a-z0-9_]+)/.*" "\\1" folder "${line}")
      if(folder IN_LIST LOFTWISE_LAYERS)
        list(APPEND layers loftwise_${folder})
      endif()
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES layers)
  target_link_libraries(${target} ${scope} ${layers})
  # An include added later links its layer after the next configure, which this starts.
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${files})
endfunction()
