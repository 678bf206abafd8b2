# ---- signed releases: the feed's public keys, loftwise-sign, the demo release's key -----------
# Included by the top-level CMakeLists.txt after the layers' libraries are defined.

set(LOFTWISE_FEED_PUBLIC_KEY "" CACHE STRING
  "Ed25519 public keys (Base64 of 32 bytes; two may be given, separated by a comma or a blank) that release feeds must be signed with; empty: feeds are not signature-checked")
option(LOFTWISE_DEMO_SIGNED "build an installer that trusts only the demo release's own key (made in the build folder)" OFF)
if(LOFTWISE_DEMO_SIGNED AND NOT LOFTWISE_FEED_PUBLIC_KEY STREQUAL "")
  message(FATAL_ERROR "LOFTWISE_DEMO_SIGNED uses the demo release's key; leave LOFTWISE_FEED_PUBLIC_KEY empty with it")
endif()

# The signing tool needs nothing of the installer but util's key code, so it builds before the
# feed layer (whose key setting it may produce).
# Its commands are a library that the release tool links too.
add_library(loftwise_signing STATIC tools/sign/signing_commands.cpp)
target_include_directories(loftwise_signing PUBLIC tools)
target_link_libraries(loftwise_signing PUBLIC loftwise_util)
add_executable(loftwise-sign tools/sign/main.cpp)
target_link_libraries(loftwise-sign PRIVATE loftwise_signing)

# Every build makes a demo key once and signs its demo release with it; the private key stays
# outside the served folder.
set(LOFTWISE_DEMO_SIGNING_KEY ${CMAKE_BINARY_DIR}/demo/signing/demo-release.key)
set(LOFTWISE_DEMO_PUBLIC_KEY ${CMAKE_BINARY_DIR}/demo/signing/demo-release.pub)
add_custom_command(
  OUTPUT ${LOFTWISE_DEMO_PUBLIC_KEY}
  COMMAND ${CMAKE_COMMAND} -DSIGN_TOOL=$<TARGET_FILE:loftwise-sign> -DKEY=${LOFTWISE_DEMO_SIGNING_KEY}
          -DPUBLIC_KEY=${LOFTWISE_DEMO_PUBLIC_KEY} -P ${CMAKE_SOURCE_DIR}/cmake/make_demo_key.cmake
  DEPENDS loftwise-sign ${CMAKE_SOURCE_DIR}/cmake/make_demo_key.cmake
  COMMENT "Making the demo release's signing key")
# What the demo release's builder needs to sign (see demo/make_release).
set(LOFTWISE_DEMO_SIGNING_ENVIRONMENT LOFTWISE_SIGN=$<TARGET_FILE:loftwise-sign> LOFTWISE_SIGNING_KEY=${LOFTWISE_DEMO_SIGNING_KEY})
set(LOFTWISE_DEMO_SIGNING_DEPENDS loftwise-sign ${LOFTWISE_DEMO_PUBLIC_KEY})

set(LOFTWISE_FEED_KEYS_SOURCE ${CMAKE_BINARY_DIR}/generated/feed_public_keys.cpp)
if(LOFTWISE_DEMO_SIGNED)
  add_custom_command(
    OUTPUT ${LOFTWISE_FEED_KEYS_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DKEY_FILE=${LOFTWISE_DEMO_PUBLIC_KEY} -DOUTPUT=${LOFTWISE_FEED_KEYS_SOURCE}
            -P ${CMAKE_SOURCE_DIR}/cmake/write_feed_public_keys.cmake
    DEPENDS ${LOFTWISE_DEMO_PUBLIC_KEY} ${CMAKE_SOURCE_DIR}/cmake/write_feed_public_keys.cmake
    COMMENT "Building in the demo release's public key")
else()
  set(KEYS "${LOFTWISE_FEED_PUBLIC_KEY}")
  set(OUTPUT "${LOFTWISE_FEED_KEYS_SOURCE}")
  include(${CMAKE_CURRENT_LIST_DIR}/write_feed_public_keys.cmake)
  unset(KEYS)
  unset(OUTPUT)
endif()
# The keys are read by feed/feed_signature.cpp; the source is a member of the feed library of
# its own, which a program replaces by linking its own definition (see below).
target_sources(loftwise_feed PRIVATE ${LOFTWISE_FEED_KEYS_SOURCE})

# A second command-line installer that trusts only the demo release's key, for the whole-program
# test of signed releases (backend/tests/e2e/test_signed_demo.sh) in every build. It is the
# command-line installer's objects plus one object that defines the keys: a static library's
# member is linked only for a symbol still undefined, so the feed library's own keys object
# stays out and nothing else compiles twice.
if(TARGET loftwise-cli)
  set(LOFTWISE_DEMO_KEYS_SOURCE ${CMAKE_BINARY_DIR}/generated/demo_feed_public_keys.cpp)
  add_custom_command(
    OUTPUT ${LOFTWISE_DEMO_KEYS_SOURCE}
    COMMAND ${CMAKE_COMMAND} -DKEY_FILE=${LOFTWISE_DEMO_PUBLIC_KEY} -DOUTPUT=${LOFTWISE_DEMO_KEYS_SOURCE}
            -P ${CMAKE_SOURCE_DIR}/cmake/write_feed_public_keys.cmake
    DEPENDS ${LOFTWISE_DEMO_PUBLIC_KEY} ${CMAKE_SOURCE_DIR}/cmake/write_feed_public_keys.cmake
    COMMENT "Building the demo release's public key into loftwise-cli-signed-demo")
  add_executable(loftwise-cli-signed-demo ${LOFTWISE_DEMO_KEYS_SOURCE})
  target_link_libraries(loftwise-cli-signed-demo PRIVATE loftwise_cli_objects)
endif()
