# The connection forms of the remote channels and the previous-location
# backups page with its verified clean.
if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_backup_test.cpp sync_connection_forms_test.cpp)
endif()
