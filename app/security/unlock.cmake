# The unlock screen, vault creation, and the session marks and notices it
# shares with the app lock and the rest of the application.
# Its sources are listed with the room in CMakeLists.txt.
orlimar_add_test(NAME security_unlock_test LABEL security
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/session_marks_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/unlock_screen_test.cpp
  LIBS App app_security_testkit app_vault_testkit Qt6::Test)

# A manual look at the screen's states (not installed, not a test).
if(ORLIMAR_BUILD_TESTS)
  add_executable(unlock_demo ${CMAKE_CURRENT_LIST_DIR}/demo/unlock_demo.cpp)
  target_link_libraries(unlock_demo PRIVATE App app_security_testkit app_vault_testkit orlimar_test_support)
endif()
