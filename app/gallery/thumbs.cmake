# The thumbnail pipeline of a library level: caches, requests, decoded
# images and pins, warm prefetch, repair, hi-res cells and the viewer bundle.
set(GALLERY_THUMBS_SOURCES
  gallery_hires.cpp
  gallery_repair.cpp
  gallery_thumbs.cpp)
set(GALLERY_THUMBS_TESTS
  gallery_thumbs_test.cpp)
