# The connection forms of the remote channels and the previous-location
# backups page with its verified clean.
target_sources(app_sync PRIVATE
  sync_backup.cpp
  sync_connection_forms.cpp)

if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_backup_test.cpp sync_connection_forms_test.cpp)
endif()
