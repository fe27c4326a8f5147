# cmake -DNM=<nm> -DSHIPPED=<shipped .so> -DTEST_VARIANT=<test .so> -P check_test_seams.cmake
# Fails when the shipped native library holds a symbol of a test seam, or when
# the test variant lacks one (then the check itself would prove nothing).
set(seams allowTestKdfTier gTestTierAllowed setJobStepHook gJobStepHook setWriteStepHook gStepHook
          setTestInvoker gTestInvoker invokeTestFunction forceSodiumAead gForceSodium setPvfStepHook
          gPvfStepHook capSimdLevel gSimdCap writeUncheckedNames gUncheckedNames testing::itemState)

function(symbols_of library out)
  execute_process(COMMAND ${NM} -C ${library} OUTPUT_VARIABLE text RESULT_VARIABLE rc ERROR_QUIET)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${NM} cannot read ${library}")
  endif()
  set(${out} "${text}" PARENT_SCOPE)
endfunction()

symbols_of(${SHIPPED} shipped)
symbols_of(${TEST_VARIANT} testVariant)
set(failures)
foreach(seam IN LISTS seams)
  string(FIND "${shipped}" "${seam}" at)
  if(NOT at EQUAL -1)
    list(APPEND failures "the shipped library holds ${seam}")
  endif()
endforeach()
foreach(seam allowTestKdfTier setJobStepHook setWriteStepHook setTestInvoker)
  string(FIND "${testVariant}" "${seam}" at)
  if(at EQUAL -1)
    list(APPEND failures "the test variant lacks ${seam}: the symbol check cannot see seams")
  endif()
endforeach()
if(failures)
  list(JOIN failures "\n  " text)
  message(FATAL_ERROR "test seams:\n  ${text}")
endif()
message(STATUS "the shipped library holds no test seam")
