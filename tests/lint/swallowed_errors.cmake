# Every catch (...) outside tests passes its error on or says why nothing is
# lost (the rule is in the script's header); the script checks itself first.
find_package(Python3 REQUIRED COMPONENTS Interpreter)
add_test(NAME lint_swallowed_errors_self_test
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/lint/swallowed_errors.py --self-test)
add_test(NAME lint_swallowed_errors
         COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/tests/lint/swallowed_errors.py ${PROJECT_SOURCE_DIR})
set_tests_properties(lint_swallowed_errors_self_test lint_swallowed_errors PROPERTIES LABELS "lint")
