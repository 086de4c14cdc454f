# Run by CTest's set-up test before any test: clears the generated test artifacts (ARTIFACTS) when a
# library of the build tree (BINARY_DIR/*.a, generators and test-support code among them) is newer
# than the previous run's stamp, so that no test reads what an older generator wrote; otherwise
# another run of the same build reuses them.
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
  file(REMOVE_RECURSE "${ARTIFACTS}")
endif()
file(MAKE_DIRECTORY "${ARTIFACTS}")
file(TOUCH "${stamp}")
