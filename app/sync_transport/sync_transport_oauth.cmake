# OAuth sign-in and tokens of the Dropbox and Drive backends, with the waiting
# dialog of the sign-in (which the settings and feedback rooms serve): their
# test. Included by the room's CMakeLists.txt, which lists their sources.

orlimar_add_test(NAME sync_transport_oauth_test LABEL sync_transport
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/sync_oauth_test.cpp
  LIBS App app_sync_transport_api app_shell_frame_testkit orlimar_engine_testkit Qt6::Network Qt6::Test)
