# The probe program of test_gui_shell_security.sh.
if(TARGET loftwise_gtk)
  add_executable(loftwise_shell_probe ${CMAKE_CURRENT_LIST_DIR}/shell_probe.cpp)
  target_link_libraries(loftwise_shell_probe PRIVATE loftwise_gtk)
endif()
