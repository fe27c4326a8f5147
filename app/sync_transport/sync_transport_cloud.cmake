# The backends of the OAuth providers (Dropbox, Google Drive), included by the room's
# CMakeLists.txt, with their tests against fake servers on loopback.
set(SYNC_TRANSPORT_CLOUD_SOURCES
  ${CMAKE_CURRENT_SOURCE_DIR}/dropbox_backend.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/gdrive_backend.cpp)

orlimar_add_test(NAME sync_transport_cloud_test LABEL sync_transport
  SOURCES
    ${CMAKE_CURRENT_SOURCE_DIR}/dropbox_backend_test.cpp
    ${CMAKE_CURRENT_SOURCE_DIR}/gdrive_backend_test.cpp
  LIBS App app_sync_transport_api orlimar_engine_testkit Qt6::Network Qt6::Test)
