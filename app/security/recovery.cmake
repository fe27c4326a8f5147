# Recovery codes and their QR payload, the security setting tiles and the
# reset of a forgotten master password with a recovery code.
# Its sources are listed with the room in CMakeLists.txt.
if(NOT TARGET PkgConfig::ORLIMAR_QRENCODE)
  pkg_check_modules(ORLIMAR_QRENCODE REQUIRED IMPORTED_TARGET GLOBAL libqrencode)
endif()

target_link_libraries(app_security PRIVATE PkgConfig::ORLIMAR_QRENCODE)
target_link_libraries(App PRIVATE PkgConfig::ORLIMAR_QRENCODE)

if(ORLIMAR_BUILD_TESTS)
  # The tests read the QR symbols back with an independent reader.
  if(NOT TARGET PkgConfig::ORLIMAR_ZXING)
    pkg_check_modules(ORLIMAR_ZXING REQUIRED IMPORTED_TARGET GLOBAL zxing)
  endif()
endif()

orlimar_add_test(NAME security_recovery_test LABEL security
  SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/recovery_qr_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/recovery_reset_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/security_tiles_test.cpp
  LIBS App app_security_testkit app_vault_testkit Qt6::Test PkgConfig::ORLIMAR_ZXING)
if(TARGET security_recovery_test)
  add_dependencies(security_recovery_test native_lib_app)
endif()

# A manual look at the tiles and the reset form (not installed, not a test).
if(ORLIMAR_BUILD_TESTS)
  add_executable(recovery_demo ${CMAKE_CURRENT_LIST_DIR}/demo/recovery_demo.cpp)
  target_link_libraries(recovery_demo PRIVATE App app_security_testkit app_vault_testkit orlimar_test_support)
  add_dependencies(recovery_demo native_lib_app)
endif()
