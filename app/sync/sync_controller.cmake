# The folder and iCloud sync controller and the watch of the vault folder.
target_sources(app_sync PRIVATE
  sync_controller.cpp
  sync_folder_watch.cpp)

if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_controller_test.cpp)
endif()
