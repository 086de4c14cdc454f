# Run with cmake -P: writes OUTPUT, a C++ file defining corvane::build_config::gitRevision from the
# git state of SOURCE_DIR, and leaves it untouched when the text would not change.
set(revision "unknown")
if(GIT_EXECUTABLE)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE head
    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND head MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${head}" 0 12 revision)
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${SOURCE_DIR} OUTPUT_VARIABLE dirty
      RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc2 EQUAL 0 AND NOT dirty STREQUAL "")
      string(APPEND revision "-dirty")
    endif()
  endif()
endif()
set(text "// Generated on every build from the git state; rewritten only when it changes.
namespace corvane::build_config {
extern const char* const gitRevision;
const char* const gitRevision = \"${revision}\";
}
")
set(previous "")
if(EXISTS ${OUTPUT})
  file(READ ${OUTPUT} previous)
endif()
if(NOT previous STREQUAL text)
  file(WRITE ${OUTPUT} "${text}")
  message(STATUS "Corvane revision: ${revision}")
endif()
