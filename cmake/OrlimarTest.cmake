# orlimar_add_test(NAME name LABEL label [PLAIN | DESKTOP] [ASAN_OPTIONS options] SOURCES ... LIBS ...)
# One GoogleTest executable per folder, registered with ctest and labelled.
# Tests get a QApplication on the offscreen platform unless PLAIN is given
# (the native core's tests use no Qt at all). DESKTOP runs the executable as
# one ctest test on a desktop of its own (see orlimar_add_desktop_test).
# ASAN_OPTIONS are added to the run's in a sanitizer build, for a test whose
# third-party libraries trip a check through no fault of ours.
function(orlimar_add_test)
  cmake_parse_arguments(T "PLAIN;DESKTOP" "NAME;LABEL;ASAN_OPTIONS" "SOURCES;LIBS" ${ARGN})
  if(NOT ORLIMAR_BUILD_TESTS)
    return()
  endif()
  add_executable(${T_NAME} ${T_SOURCES})
  if(T_PLAIN)
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main GTest::gmock)
  else()
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} orlimar_test_main GTest::gtest GTest::gmock)
  endif()
  # One umbrella target per label, so a build can make just one group of tests
  # (the sanitizer build makes only the native ones).
  if(NOT TARGET tests_${T_LABEL})
    add_custom_target(tests_${T_LABEL})
  endif()
  add_dependencies(tests_${T_LABEL} ${T_NAME})
  if(T_DESKTOP)
    orlimar_add_desktop_test(NAME ${T_NAME} LABEL ${T_LABEL} COMMAND $<TARGET_FILE:${T_NAME}>)
    return()
  endif()
  set(env_changes)
  if(T_PLAIN AND ORLIMAR_SANITIZE)
    # Programs without Qt own every allocation they make: their leaks are
    # checked, whatever the run turns off for the Qt ones.
    set(env_changes ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::detect_leaks=1")
  elseif(T_ASAN_OPTIONS AND ORLIMAR_SANITIZE)
    set(env_changes ENVIRONMENT_MODIFICATION "ASAN_OPTIONS=string_append::${T_ASAN_OPTIONS}")
  endif()
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${T_LABEL}"
               ENVIRONMENT "QT_QPA_PLATFORM=offscreen"
               ${env_changes}
    DISCOVERY_TIMEOUT 60)
endfunction()

# orlimar_add_desktop_test(NAME name LABEL label COMMAND command [args...])
# A test under a real window manager: tests/desktop/desktop_session.sh starts
# Xvfb and openbox on a free display and runs the command there. Skipped when
# Xvfb is not installed.
function(orlimar_add_desktop_test)
  cmake_parse_arguments(T "" "NAME;LABEL" "COMMAND" ${ARGN})
  if(NOT ORLIMAR_BUILD_TESTS)
    return()
  endif()
  add_test(NAME ${T_NAME} COMMAND ${CMAKE_SOURCE_DIR}/tests/desktop/desktop_session.sh ${T_COMMAND})
  set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABEL};desktop" SKIP_RETURN_CODE 77 TIMEOUT 300)
endfunction()
