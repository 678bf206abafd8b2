# The probe program of test_gui_shell_security.sh. Included from backend/tests/CMakeLists.txt
# (include(e2e/targets.cmake)) once the GUI target exists.
if(TARGET loftwise_gtk)
  add_executable(loftwise_shell_probe ${CMAKE_CURRENT_LIST_DIR}/shell_probe.cpp)
  target_link_libraries(loftwise_shell_probe PRIVATE loftwise_gtk)
endif()
