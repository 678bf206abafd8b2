# ---- the vendor's server origins: no plain http where the network could answer instead ------
# Included by the top-level CMakeLists.txt after cmake/feed_signing.cmake, which says whether
# the build checks feed signatures.
#
# The configuration server serves the alternate feed and hands out the report address. Over
# plain http anyone on the user's network can answer in its place: with the feed's signature
# checked that costs nothing but the request, without it they would choose what is installed.
# Plain http is therefore taken only by a build with a feed key, or for a loopback origin (the
# demo and the tests).
function(loftwise_require_safe_origin variable)
  string(TOLOWER "${${variable}}" origin)
  if(NOT origin MATCHES "^http://")
    return()
  endif()
  if(NOT "${LOFTWISE_FEED_PUBLIC_KEY}" STREQUAL "" OR LOFTWISE_DEMO_SIGNED)
    return()
  endif()
  if(origin MATCHES "^http://(\\[[^]]*\\]|[^/:?#]*)")
    set(host "${CMAKE_MATCH_1}")
    if(host MATCHES "^127\\.[0-9]+\\.[0-9]+\\.[0-9]+$" OR host STREQUAL "localhost" OR host STREQUAL "[::1]")
      return()
    endif()
  endif()
  message(FATAL_ERROR "${variable} is ${${variable}}: a plain http origin is taken only for loopback, or by a build "
                      "that checks feed signatures (LOFTWISE_FEED_PUBLIC_KEY); use https")
endfunction()

loftwise_require_safe_origin(LOFTWISE_CONFIG_SERVER)
loftwise_require_safe_origin(LOFTWISE_REPORT_SERVER)
