# Run by CTest's set-up test before any test: clears the generated test artifacts (ARTIFACTS) when a
# library of the build tree (BINARY_DIR/*.a, generators and test-support code among them) is newer
# than the previous run's stamp, so that no test reads what an older generator wrote; otherwise
# another run of the same build reuses them. TOOL (corvane-test-artifacts) does the clearing: a new
# generation becomes current and the old ones are removed once no process reads them, so that a run
# that clears never pulls files from under another run of the same build tree.
set(stamp "${ARTIFACTS}/.checked")
set(stale TRUE)
if(EXISTS "${stamp}")
  set(stale FALSE)
  file(GLOB libraries "${BINARY_DIR}/*.a")
  foreach(library IN LISTS libraries)
    if(NOT "${stamp}" IS_NEWER_THAN "${library}")
      set(stale TRUE)
      break()
    endif()
  endforeach()
endif()
if(stale)
  set(action clear)
else()
  set(action sweep)
endif()
if(NOT EXISTS "${TOOL}")
  message(FATAL_ERROR "${TOOL} is not built: build the target corvane-test-artifacts (every test executable depends on it)")
endif()
execute_process(COMMAND "${TOOL}" ${action} "${ARTIFACTS}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "corvane-test-artifacts ${action} ${ARTIFACTS} failed (${status})")
endif()
file(TOUCH "${stamp}")
