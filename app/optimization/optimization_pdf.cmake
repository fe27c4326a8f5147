# PDF compression: the native session's driver, the candidate validation
# (Qt PDF, with poppler for rotation and link annotations) and its page.
find_package(Qt6 REQUIRED COMPONENTS Pdf)
pkg_check_modules(POPPLER_QT6 REQUIRED IMPORTED_TARGET poppler-qt6)
list(APPEND OPTIMIZATION_LIBS PkgConfig::POPPLER_QT6 Qt6::Pdf)
list(APPEND OPTIMIZATION_TEST_SOURCES pdf_compression_test.cpp)
