# The launch of sync for the unlocked vault and the manual rounds.
if(TARGET sync_test)
  target_sources(sync_test PRIVATE sync_launch_test.cpp)
endif()
