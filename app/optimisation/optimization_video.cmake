# Video compression, its page, and the opener, quality list and page frame
# of the compression pages.
list(APPEND OPTIMIZATION_SOURCES
  media_compression_page.cpp
  media_compression_page.h
  media_compression_route.cpp
  media_compression_route.h
  video_compression.cpp
  video_compression.h
  video_compression_screen.cpp
  video_compression_screen.h)
list(APPEND OPTIMIZATION_TEST_SOURCES
  compression_page_test_support.h
  video_compression_test.cpp)
