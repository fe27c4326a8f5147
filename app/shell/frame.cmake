# The application frame: start-up, the root view and its guards, relock,
# vault source tokens, the desktop exit guard and the three-section shell.
# Headers with Q_OBJECT are listed so that moc sees them.
set(FRAME_DIR ${CMAKE_CURRENT_LIST_DIR})
set(FRAME_MAIN_DIR ${CMAKE_CURRENT_LIST_DIR}/../main)

target_sources(App PRIVATE
  ${FRAME_MAIN_DIR}/licenses.cpp
  ${FRAME_MAIN_DIR}/package_version.cpp
  ${FRAME_MAIN_DIR}/startup.cpp
  ${FRAME_DIR}/apple_distribution.cpp
  ${FRAME_DIR}/desktop_exit.cpp
  ${FRAME_DIR}/desktop_exit.h
  ${FRAME_DIR}/frame_widgets.cpp
  ${FRAME_DIR}/home_shortcuts.cpp
  ${FRAME_DIR}/platform_brightness.cpp
  ${FRAME_DIR}/platform_brightness.h
  ${FRAME_DIR}/relock.cpp
  ${FRAME_DIR}/root_view.cpp
  ${FRAME_DIR}/root_view.h
  ${FRAME_DIR}/shell.cpp
  ${FRAME_DIR}/shell_hooks.cpp
  ${FRAME_DIR}/shell_hooks.h
  ${FRAME_DIR}/shell.h
  ${FRAME_DIR}/shell_icons.cpp
  ${FRAME_DIR}/vault_source.cpp)

orlimar_add_test(NAME shell_frame_test LABEL shell
  SOURCES
    ${FRAME_DIR}/frame_test_support.h
    ${FRAME_DIR}/startup_test.cpp
    ${FRAME_DIR}/root_view_test.cpp
    ${FRAME_DIR}/relock_test.cpp
    ${FRAME_DIR}/vault_source_test.cpp
    ${FRAME_DIR}/desktop_exit_test.cpp
    ${FRAME_DIR}/shell_test.cpp
  LIBS App Qt6::Test)

# A look at the shell with an empty vault in light and dark (not a test).
if(ORLIMAR_BUILD_TESTS)
  add_executable(frame_demo ${FRAME_DIR}/frame_demo.cpp)
  target_link_libraries(frame_demo PRIVATE App)
endif()
