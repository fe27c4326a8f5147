# Every tracked C++ source stays as .clang-format formats it (label "lint").
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME lint_format COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/lint/format_check.py ${PROJECT_SOURCE_DIR})
set_tests_properties(lint_format PROPERTIES LABELS "lint" TIMEOUT 300)
