# The unlock screen, vault creation, and the session marks and notices it
# shares with the app lock and the rest of the application.
target_sources(app_security PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/app_lifecycle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/app_lifecycle.h
  ${CMAKE_CURRENT_LIST_DIR}/biometrics.cpp
  ${CMAKE_CURRENT_LIST_DIR}/local_auth.cpp
  ${CMAKE_CURRENT_LIST_DIR}/security_hooks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/security_hooks.h
  ${CMAKE_CURRENT_LIST_DIR}/unlock_screen.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unlock_screen.h
  ${CMAKE_CURRENT_LIST_DIR}/unlock_widgets.cpp
  ${CMAKE_CURRENT_LIST_DIR}/unlock_widgets.h
  ${CMAKE_CURRENT_LIST_DIR}/vault_privacy_changes.cpp)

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
