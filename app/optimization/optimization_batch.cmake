# Existing photos optimised in place: the backup proof that lets a kept
# original go, the cleanup after a replacement batch, the batch itself and
# the recovery page of the kept originals.
list(APPEND OPTIMIZATION_TEST_SOURCES
  photo_backup_verification_test.cpp
  photo_optimization_batch_test.cpp
  photo_recovery_page_test.cpp)
list(APPEND OPTIMIZATION_TEST_LIBS app_sync_transport_api app_sync_api)
orlimar_add_demo(photo_recovery_demo ${CMAKE_CURRENT_SOURCE_DIR}/demo/photo_recovery_demo.cpp
  LIBS app_optimization_api app_vault_testkit app_shell_frame_api app_sync_api)
