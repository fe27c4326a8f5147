# The backends of the OAuth providers (Dropbox, Google Drive): their tests
# against fake servers on loopback. Included by the room's CMakeLists.txt,
# which lists their sources.

orlimar_add_test(NAME sync_transport_cloud_test LABEL sync_transport
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/dropbox_backend_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gdrive_backend_test.cpp
  LIBS App app_sync_transport_api orlimar_engine_testkit Qt6::Network Qt6::Test)
