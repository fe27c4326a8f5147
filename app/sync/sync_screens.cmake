# The sync screens: the status views and settings rows, the network setting
# and the texts of failures and network pauses.
target_sources(app_sync PRIVATE
  sync_glyphs.cpp
  sync_glyphs.h
  sync_messages.cpp
  sync_messages.h
  sync_network_tile.cpp
  sync_network_tile.h
  sync_settings_rows.cpp
  sync_settings_rows.h
  sync_status_views.cpp
  sync_status_views.h)

if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_messages_test.cpp sync_status_views_test.cpp sync_network_tile_test.cpp)
endif()
