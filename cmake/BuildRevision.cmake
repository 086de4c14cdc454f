# Fixes the source revision at configure time: twelve lowercase hex digits of HEAD,
# "-dirty" when the tree has changes, "unknown" without git.
set(CORVANE_GIT_REVISION "unknown")
find_package(Git QUIET)
if(GIT_FOUND)
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
    WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE rev
    RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  if(rc EQUAL 0 AND rev MATCHES "^[0-9a-f]+$")
    string(SUBSTRING "${rev}" 0 12 rev)
    set(CORVANE_GIT_REVISION "${rev}")
    execute_process(COMMAND ${GIT_EXECUTABLE} status --porcelain --untracked-files=no
      WORKING_DIRECTORY ${CMAKE_SOURCE_DIR} OUTPUT_VARIABLE dirty
      RESULT_VARIABLE rc2 OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(rc2 EQUAL 0 AND NOT dirty STREQUAL "")
      set(CORVANE_GIT_REVISION "${CORVANE_GIT_REVISION}-dirty")
    endif()
  endif()
endif()
set(CORVANE_BUILD_REVISION_SOURCE ${CMAKE_BINARY_DIR}/generated/BuildRevision.cpp)
file(CONFIGURE OUTPUT ${CORVANE_BUILD_REVISION_SOURCE} CONTENT
"// Generated at configure time.
namespace corvane::build_config {
extern const char* const gitRevision;
const char* const gitRevision = \"@CORVANE_GIT_REVISION@\";
}
" @ONLY)
message(STATUS "Corvane revision: ${CORVANE_GIT_REVISION}")
