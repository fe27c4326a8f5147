# Hidden items, sensitive leases, the sensitive clipboard, the content guard
# and hiding items with the hidden-visibility bar.
# Its sources are listed with the room in CMakeLists.txt.
orlimar_add_test(NAME security_hidden_test LABEL security
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/lease_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hidden_items_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hidden_vault_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/hidden_bar_test.cpp
  LIBS App app_security_testkit app_vault_testkit Qt6::Test)
# The vault tests open a real vault through the native library.
if(TARGET security_hidden_test AND TARGET native_lib_app)
  add_dependencies(security_hidden_test native_lib_app)
endif()

# A manual look at the hidden-visibility bar (not installed, not a test).
if(ORLIMAR_BUILD_TESTS)
  add_executable(hidden_demo ${CMAKE_CURRENT_LIST_DIR}/demo/hidden_demo.cpp)
  target_link_libraries(hidden_demo PRIVATE App app_security_testkit app_vault_testkit)
endif()
