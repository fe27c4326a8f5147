# The app lock and auto-lock, the privacy covers, password change and
# verification, the vault rebuild and the biometric unlock setting.
# Its sources are listed with the room in CMakeLists.txt.
orlimar_add_test(NAME security_lock_test LABEL security
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/app_lock_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/password_rebuild_test.cpp
  LIBS App app_security_testkit app_vault_testkit Qt6::Test)
if(TARGET security_lock_test)
  add_dependencies(security_lock_test native_lib_app)
endif()

# Auto-lock when the window manager minimises or unmaps every window.
orlimar_add_test(NAME security_desktop_test LABEL security DESKTOP
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/app_lock_desktop_test.cpp
  LIBS App app_security_testkit app_vault_testkit Qt6::Test)

# A manual look at the lock overlay and the password screens (not installed, not a test).
if(ORLIMAR_BUILD_TESTS)
  add_executable(lock_demo ${CMAKE_CURRENT_LIST_DIR}/demo/lock_demo.cpp)
  target_link_libraries(lock_demo PRIVATE App app_security_testkit app_vault_testkit orlimar_test_support)
  add_dependencies(lock_demo native_lib_app)
endif()
