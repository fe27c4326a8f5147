# The folder and iCloud sync controller and the watch of the vault folder.
if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_controller_test.cpp)
endif()

if(TARGET sync_test)
  # Two vaults kept in step by a copying tool through a shared folder.
  target_sources(sync_test PRIVATE sync_folder_devices_test.cpp)
  target_link_libraries(sync_test PRIVATE app_vault_testkit)
  add_dependencies(sync_test native_lib_app)
endif()
