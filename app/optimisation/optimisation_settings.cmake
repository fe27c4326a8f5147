# The photo optimisation settings page, and what import reaches of this room.
list(APPEND OPTIMISATION_SOURCES
  import_optimisation_install.cpp
  import_optimisation_install.h
  photo_optimization_existing.cpp
  photo_optimization_existing.h
  photo_optimization_settings.cpp
  photo_optimization_settings.h)
list(APPEND OPTIMISATION_TEST_SOURCES
  photo_optimization_settings_test.cpp)
list(APPEND OPTIMISATION_TEST_SOURCES import_optimisation_test.cpp photo_optimization_existing_test.cpp)
list(APPEND OPTIMISATION_TEST_LIBS app_import_testkit)
