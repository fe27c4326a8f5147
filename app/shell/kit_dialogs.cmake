# The UI kit's dialogs and controls: the dialog route and the confirmation
# dialog, text input and new-file dialogs, cards, panels, buttons and empty
# states, the draggable sheet, the escape scope and the document scaffold,
# the async icon button and the picker field.
# Headers with Q_OBJECT are listed so that moc sees them.
target_sources(App PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/async_controls.cpp
  ${CMAKE_CURRENT_LIST_DIR}/async_controls.h
  ${CMAKE_CURRENT_LIST_DIR}/dialog_card.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialog_card.h
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document_scaffold.cpp
  ${CMAKE_CURRENT_LIST_DIR}/document_scaffold.h
  ${CMAKE_CURRENT_LIST_DIR}/draggable_sheet.cpp
  ${CMAKE_CURRENT_LIST_DIR}/escape_scope.cpp
  ${CMAKE_CURRENT_LIST_DIR}/escape_scope.h
  ${CMAKE_CURRENT_LIST_DIR}/input_dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/input_dialogs.h
  ${CMAKE_CURRENT_LIST_DIR}/kit_paint.cpp
)

orlimar_add_test(NAME shell_kit_dialogs_test LABEL shell
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/kit_dialogs_test.cpp
  LIBS App Qt6::Test)

# Pictures of every piece in light and dark (not installed, not a test).
if(ORLIMAR_BUILD_TESTS)
  add_executable(kit_dialogs_demo ${CMAKE_CURRENT_LIST_DIR}/kit_dialogs_demo.cpp)
  target_link_libraries(kit_dialogs_demo PRIVATE App Qt6::Test)
endif()
