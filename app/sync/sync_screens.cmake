# The sync screens: the status views and settings rows, the network setting
# and the texts of failures and network pauses.
target_sources(app_sync PRIVATE
  sync_glyphs.cpp
  sync_glyphs.h
  sync_messages.cpp
  sync_messages.h)

if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_messages_test.cpp)
endif()
