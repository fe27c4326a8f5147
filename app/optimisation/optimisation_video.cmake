# Video compression, its page, and the opener and quality list of the
# compression pages.
list(APPEND OPTIMISATION_SOURCES
  media_compression_route.cpp
  media_compression_route.h
  video_compression.cpp
  video_compression.h)
list(APPEND OPTIMISATION_TEST_SOURCES
  video_compression_test.cpp)
