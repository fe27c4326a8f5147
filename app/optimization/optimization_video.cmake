# Video compression, its page, and the opener, quality list and page frame
# of the compression pages.
list(APPEND OPTIMIZATION_TEST_SOURCES
  testkit/compression_page_test_support.h
  video_compression_test.cpp)
