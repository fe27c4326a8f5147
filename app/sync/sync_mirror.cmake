# The remote mirror: its rounds, the control files and metadata it settles,
# and the progress and rate it reports. Included by the room's CMakeLists.txt.
if(TARGET sync_test)
  # Real vaults on both sides of a real WebDAV server (lighttpd on loopback).
  target_sources(sync_test PRIVATE
    ${CMAKE_CURRENT_SOURCE_DIR}/remote_mirror_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/remote_mirror_devices_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sync_progress_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sync_join_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/sync_switch_test.cpp)
  # A second installation joins through lighttpd and through the S3 test
  # server. Compiled on its own, so that the batches of the other files stay.
  # One computer's vault through a row of channel switches, through lighttpd.
  set_source_files_properties(${CMAKE_CURRENT_SOURCE_DIR}/sync_join_test.cpp ${CMAKE_CURRENT_SOURCE_DIR}/sync_switch_test.cpp
    PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  target_compile_definitions(sync_test PRIVATE
    ORLIMAR_SYSTEM_PYTHON="${ORLIMAR_SYSTEM_PYTHON}"
    ORLIMAR_S3_TEST_SERVER="${PROJECT_SOURCE_DIR}/app/sync_transport/testkit/s3_server.py")
  target_link_libraries(sync_test PRIVATE app_vault_testkit app_sync_transport_api)
  add_dependencies(sync_test native_lib_app)
endif()
