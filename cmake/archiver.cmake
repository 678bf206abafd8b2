# ---- the archiver shipped beside the installer: 7-Zip's 7zz, of a version known to be safe ------
# The installer unpacks what it downloaded with it, and its rules for archives (links kept
# inside the folder they unpack into, links leaving it refused, no path outside it) rely on the
# archiver's own handling of links, which 7-Zip made safe in 25.01. The rules were tested with
# 7-Zip 26.02 (Debian 12's package 7zip). An older 7zz stops the configure.
include_guard(GLOBAL)
set(LOFTWISE_ARCHIVER_MINIMUM_VERSION 25.01)
set(LOFTWISE_ARCHIVER_TESTED_VERSION 26.02)

find_program(LOFTWISE_7ZZ NAMES 7zz REQUIRED)
execute_process(COMMAND "${LOFTWISE_7ZZ}" OUTPUT_VARIABLE LOFTWISE_7ZZ_BANNER ERROR_QUIET RESULT_VARIABLE LOFTWISE_7ZZ_RESULT)
if(NOT LOFTWISE_7ZZ_BANNER MATCHES "7-Zip[^0-9]*([0-9]+\\.[0-9]+)")
  message(FATAL_ERROR "${LOFTWISE_7ZZ} does not say which 7-Zip it is; the installer needs 7-Zip "
                      "${LOFTWISE_ARCHIVER_MINIMUM_VERSION} or later (tested with ${LOFTWISE_ARCHIVER_TESTED_VERSION})")
endif()
set(LOFTWISE_ARCHIVER_VERSION "${CMAKE_MATCH_1}")
if(LOFTWISE_ARCHIVER_VERSION VERSION_LESS LOFTWISE_ARCHIVER_MINIMUM_VERSION)
  message(FATAL_ERROR "${LOFTWISE_7ZZ} is 7-Zip ${LOFTWISE_ARCHIVER_VERSION}; the installer needs "
                      "${LOFTWISE_ARCHIVER_MINIMUM_VERSION} or later, whose extraction keeps links inside the "
                      "destination (tested with ${LOFTWISE_ARCHIVER_TESTED_VERSION}); set LOFTWISE_7ZZ to a newer 7zz")
endif()
