# The photo optimisation settings page, and what import reaches of this room.
list(APPEND OPTIMIZATION_TEST_SOURCES
  photo_optimization_settings_test.cpp)
list(APPEND OPTIMIZATION_TEST_SOURCES import_optimization_test.cpp photo_optimization_existing_test.cpp)
list(APPEND OPTIMIZATION_TEST_LIBS app_import_testkit)
