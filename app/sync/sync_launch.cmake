# The launch of sync for the unlocked vault and the manual rounds.
target_sources(app_sync PRIVATE
  sync_launch.cpp)

if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_launch_test.cpp)
endif()
