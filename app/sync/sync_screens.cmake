# The sync screens: the status views and settings rows, the network setting
# and the texts of failures and network pauses.
if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_messages_test.cpp sync_status_views_test.cpp sync_network_tile_test.cpp sync_settings_rows_test.cpp)
endif()
