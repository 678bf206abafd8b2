# The probe program of test_gui_shell_security.sh.
if(TARGET loftwise_gtk)
  add_executable(loftwise_shell_probe ${CMAKE_CURRENT_LIST_DIR}/shell_probe.cpp)
  target_link_libraries(loftwise_shell_probe PRIVATE loftwise_gtk)
endif()
# The page in the real shell with a backend played from standard input (scripts/gallery).
if(TARGET loftwise_gtk)
  add_executable(loftwise_page_probe ${CMAKE_CURRENT_LIST_DIR}/page_probe.cpp)
  target_link_libraries(loftwise_page_probe PRIVATE loftwise_gtk)
endif()
