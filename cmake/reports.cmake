# ---- loftwise-reports, the vendor's report service -----------------------------------------------
# Included by the top-level CMakeLists.txt after the layers' libraries are defined. The
# service's modules form a library of their own, which its tests (backend/tests/reports/) link;
# it links the layers its sources include (util), SQLite, libpq, zlib, libdeflate and cpp-httplib.
find_package(SQLite3 REQUIRED)
find_package(PostgreSQL REQUIRED)
pkg_check_modules(LIBDEFLATE REQUIRED IMPORTED_TARGET libdeflate)
file(GLOB LOFTWISE_REPORTS_SOURCES CONFIGURE_DEPENDS tools/reports/*.cpp)
list(FILTER LOFTWISE_REPORTS_SOURCES EXCLUDE REGEX "/main\\.cpp$")
file(GLOB LOFTWISE_REPORTS_HEADERS CONFIGURE_DEPENDS tools/reports/*.hpp)
add_library(loftwise_reports STATIC ${LOFTWISE_REPORTS_SOURCES})
target_include_directories(loftwise_reports PUBLIC tools)
target_link_libraries(loftwise_reports PUBLIC SQLite::SQLite3 PostgreSQL::PostgreSQL ZLIB::ZLIB PkgConfig::LIBDEFLATE PkgConfig::HTTPLIB nlohmann_json::nlohmann_json)
loftwise_link_layers(loftwise_reports PUBLIC ${LOFTWISE_REPORTS_SOURCES} ${LOFTWISE_REPORTS_HEADERS})

# The vendor dashboard (tools/reports/dashboard), a Vite project of its own, built into the
# build folder and embedded in the program, which serves it on the admin listener.
set(LOFTWISE_DASHBOARD ${CMAKE_SOURCE_DIR}/tools/reports/dashboard)
set(LOFTWISE_DASHBOARD_DIST ${CMAKE_BINARY_DIR}/dashboard/dist)
file(GLOB_RECURSE LOFTWISE_DASHBOARD_SOURCES CONFIGURE_DEPENDS
  ${LOFTWISE_DASHBOARD}/src/* ${LOFTWISE_DASHBOARD}/index.html ${LOFTWISE_DASHBOARD}/vite.config.js ${LOFTWISE_DASHBOARD}/package.json)
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/dashboard.stamp
  COMMAND npx vite build --logLevel warn --outDir ${LOFTWISE_DASHBOARD_DIST} --emptyOutDir
  COMMAND ${CMAKE_COMMAND} -E touch ${CMAKE_BINARY_DIR}/dashboard.stamp
  WORKING_DIRECTORY ${LOFTWISE_DASHBOARD}
  DEPENDS ${LOFTWISE_DASHBOARD_SOURCES}
  COMMENT "Building the vendor dashboard")
add_custom_command(
  OUTPUT ${CMAKE_BINARY_DIR}/generated/dashboard_files.cpp
  COMMAND ${CMAKE_COMMAND} -DASSET_DIR=${LOFTWISE_DASHBOARD_DIST} -DOUTPUT=${CMAKE_BINARY_DIR}/generated/dashboard_files.cpp
          -P ${CMAKE_SOURCE_DIR}/scripts/embed_dashboard.cmake
  DEPENDS ${CMAKE_BINARY_DIR}/dashboard.stamp ${CMAKE_SOURCE_DIR}/scripts/embed_dashboard.cmake
  COMMENT "Embedding the vendor dashboard")
add_executable(loftwise-reports tools/reports/main.cpp ${CMAKE_BINARY_DIR}/generated/dashboard_files.cpp)
target_link_libraries(loftwise-reports PRIVATE loftwise_reports)

# The tests in backend/tests/reports/ are made by backend/tests/CMakeLists.txt, which is read
# after this file: they get the service's library once the whole tree has been read.
#
# The tests that need PostgreSQL share one server, started by the test reports.postgresql.start
# before any of them and stopped by reports.postgresql.stop after them (the ctest fixture
# reports_postgresql): initdb costs seconds, and a server per test would cost them dozens of
# times. The fixture is written into the test folder's ctest file, which names the discovered
# GoogleTest cases; the whole-program test runs again on PostgreSQL as
# e2e.test_reports.postgresql.
function(loftwise_link_reports_tests)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/backend/tests/reports/*_test.cpp)
  foreach(source IN LISTS tests)
    get_filename_component(name "${source}" NAME_WE)
    if(TARGET ${name})
      target_link_libraries(${name} PRIVATE loftwise_reports)
      add_dependencies(${name} loftwise-reports)
    endif()
  endforeach()
  # The fuzz targets of the service's readers (fuzz/report_form_fuzzer.cpp,
  # fuzz/installer_log_fuzzer.cpp, listed in cmake/fuzz.cmake) link its library; the fuzz build
  # gives that library the coverage callbacks the layers get.
  foreach(name IN ITEMS report_form installer_log)
    foreach(target IN ITEMS fuzz_${name} fuzz_${name}_replay)
      if(TARGET ${target})
        target_link_libraries(${target} PRIVATE loftwise_reports)
      endif()
    endforeach()
  endforeach()
  if(LOFTWISE_SANITIZER STREQUAL "fuzzer")
    target_compile_options(loftwise_reports PRIVATE ${LOFTWISE_COVERAGE_FLAGS})
  endif()

  set(server ${CMAKE_SOURCE_DIR}/backend/tests/reports/postgresql_server.sh)
  set(folder ${CMAKE_BINARY_DIR}/reports-postgresql)
  set(fixture ${CMAKE_BINARY_DIR}/backend/tests/reports_postgresql_fixture.cmake)
  file(WRITE ${fixture}
    "add_test(reports.postgresql.start bash ${server} start ${folder})\n"
    "set_tests_properties(reports.postgresql.start PROPERTIES FIXTURES_SETUP reports_postgresql TIMEOUT 120)\n"
    "add_test(reports.postgresql.stop bash ${server} stop ${folder})\n"
    "set_tests_properties(reports.postgresql.stop PROPERTIES FIXTURES_CLEANUP reports_postgresql TIMEOUT 120)\n"
    "foreach(name IN LISTS report_service_test_TESTS dashboard_api_test_TESTS)\n"
    "  if(name MATCHES \"PostgreSQL\")\n"
    "    set_tests_properties(\"\${name}\" PROPERTIES FIXTURES_REQUIRED reports_postgresql)\n"
    "  endif()\n"
    "endforeach()\n"
    "add_test(e2e.test_reports.postgresql bash ${CMAKE_SOURCE_DIR}/backend/tests/e2e/test_reports.sh ${CMAKE_BINARY_DIR} postgresql)\n"
    "set_tests_properties(e2e.test_reports.postgresql PROPERTIES FIXTURES_REQUIRED reports_postgresql TIMEOUT 600 RUN_SERIAL TRUE)\n")
  set_property(DIRECTORY ${CMAKE_SOURCE_DIR}/backend/tests APPEND PROPERTY TEST_INCLUDE_FILES ${fixture})
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL loftwise_link_reports_tests)
