# Run by CTest's set-up test before any test: clears the generated test artifacts (ARTIFACTS) when a
# library of the build tree (BINARY_DIR/*.a, generators and test-support code among them) differs in
# content from what it was at the previous run, so that no test reads what an older generator wrote;
# otherwise another run of the same build reuses them. The record of the previous run is one line per
# library, its name and SHA-256, in ARTIFACTS/.checked. The library of the source revision
# (REVISION_LIBRARY, rewritten by every commit) is left out: no generator reads it, and a commit alone
# then keeps the artifacts. A library rebuilt to the same bytes (a touched file, a ccache hit) keeps
# them too. TOOL (corvane-test-artifacts) does the clearing: a new generation becomes current and the
# old ones are removed once no process reads them, so that a run that clears never pulls files from
# under another run of the same build tree.
set(stamp "${ARTIFACTS}/.checked")
file(GLOB libraries "${BINARY_DIR}/*.a")
list(SORT libraries)
set(record "")
foreach(library IN LISTS libraries)
  get_filename_component(name "${library}" NAME)
  if(NOT name STREQUAL REVISION_LIBRARY)
    file(SHA256 "${library}" digest)
    string(APPEND record "${name} ${digest}\n")
  endif()
endforeach()
set(previous "")
if(EXISTS "${stamp}")
  file(READ "${stamp}" previous)
endif()
if(previous STREQUAL record)
  set(action sweep)
else()
  set(action clear)
endif()
if(NOT EXISTS "${TOOL}")
  message(FATAL_ERROR "${TOOL} is not built: build the target corvane-test-artifacts (every test executable depends on it)")
endif()
execute_process(COMMAND "${TOOL}" ${action} "${ARTIFACTS}" RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "corvane-test-artifacts ${action} ${ARTIFACTS} failed (${status})")
endif()
file(WRITE "${stamp}" "${record}")
