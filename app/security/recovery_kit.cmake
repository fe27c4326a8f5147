# The recovery kit dialog that shows a new code and stores it as a PDF through the runner.
# Its sources are listed with the room in CMakeLists.txt.
orlimar_add_test(NAME security_kit_test LABEL security
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/recovery_kit_test.cpp
  LIBS App app_settings_actions_api app_security_testkit app_vault_testkit Qt6::Test)

# A manual look at the row and the dialog (not installed, not a test).
if(ORLIMAR_BUILD_TESTS)
  add_executable(recovery_kit_demo ${CMAKE_CURRENT_LIST_DIR}/demo/recovery_kit_demo.cpp)
  target_link_libraries(recovery_kit_demo PRIVATE orlimar_runner app_settings_actions_api app_security_testkit app_vault_testkit orlimar_test_support)
endif()
