# The remote mirror: its rounds, the control files and metadata it settles,
# and the progress and rate it reports. Included by the room's CMakeLists.txt.
if(TARGET sync_test)
  # Real vaults on both sides of a real WebDAV server (lighttpd on loopback).
  target_sources(sync_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/remote_mirror_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/remote_mirror_devices_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sync_progress_test.cpp)
  target_link_libraries(sync_test PRIVATE app_vault_testkit app_sync_transport_api)
  add_dependencies(sync_test native_lib_app)
endif()
