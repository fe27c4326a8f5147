# The feedback kit of the shell: menus, action sheets, the item context menu,
# snack and undo bars, status lines, owned failures, reveal feedback and
# coach hints, with the glyphs, text layout and backdrop blur they share.
# Headers with Q_OBJECT are listed so that moc sees them.
set(KIT_FEEDBACK_DIR ${CMAKE_CURRENT_LIST_DIR})
target_sources(App PRIVATE
  ${KIT_FEEDBACK_DIR}/action_feedback.cpp
  ${KIT_FEEDBACK_DIR}/action_sheet.cpp
  ${KIT_FEEDBACK_DIR}/action_sheet.h
  ${KIT_FEEDBACK_DIR}/backdrop_blur.cpp
  ${KIT_FEEDBACK_DIR}/coach_hints.cpp
  ${KIT_FEEDBACK_DIR}/coach_hints.h
  ${KIT_FEEDBACK_DIR}/feedback_buttons.cpp
  ${KIT_FEEDBACK_DIR}/kit_glyphs.cpp
  ${KIT_FEEDBACK_DIR}/kit_scrollbar.cpp
  ${KIT_FEEDBACK_DIR}/feedback_support.cpp
  ${KIT_FEEDBACK_DIR}/frosted_menu.cpp
  ${KIT_FEEDBACK_DIR}/frosted_menu.h
  ${KIT_FEEDBACK_DIR}/item_context_menu.cpp
  ${KIT_FEEDBACK_DIR}/kit_text.cpp
  ${KIT_FEEDBACK_DIR}/menu_actions.cpp
  ${KIT_FEEDBACK_DIR}/reveal_feedback.cpp
  ${KIT_FEEDBACK_DIR}/snack_bar.cpp
  ${KIT_FEEDBACK_DIR}/snack_bar.h
  ${KIT_FEEDBACK_DIR}/undo_bar.cpp)

orlimar_add_test(NAME shell_kit_feedback_test LABEL shell
  SOURCES
    ${KIT_FEEDBACK_DIR}/kit_feedback_test_support.h
    ${KIT_FEEDBACK_DIR}/frosted_menu_test.cpp
    ${KIT_FEEDBACK_DIR}/feedback_bars_test.cpp
    ${KIT_FEEDBACK_DIR}/coach_hints_test.cpp
  LIBS App Qt6::Test)

# A look at every piece of the kit in light and dark (not a test).
if(ORLIMAR_BUILD_TESTS)
  add_executable(kit_feedback_demo ${KIT_FEEDBACK_DIR}/kit_feedback_demo.cpp)
  target_link_libraries(kit_feedback_demo PRIVATE App)
  target_compile_definitions(kit_feedback_demo PRIVATE ORLIMAR_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
endif()
