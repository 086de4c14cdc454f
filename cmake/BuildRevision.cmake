# The source revision compiled into the programs: twelve lowercase hex digits of HEAD, "-dirty"
# when tracked files have changes, "unknown" without git. It is computed on every build, not when
# CMake configures, so `ninja` after an edit or a commit reports the right revision; the generated
# file is rewritten only when its text changes, so an unchanged revision recompiles nothing.
set(CORVANE_BUILD_REVISION_SOURCE ${CMAKE_BINARY_DIR}/generated/BuildRevision.cpp)
set(CORVANE_BUILD_REVISION_SCRIPT ${CMAKE_CURRENT_LIST_DIR}/WriteBuildRevision.cmake)
find_package(Git QUIET)

# A first copy at configure time, so the file exists before the first build.
execute_process(COMMAND ${CMAKE_COMMAND} -DGIT_EXECUTABLE=${GIT_EXECUTABLE} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
                        -DOUTPUT=${CORVANE_BUILD_REVISION_SOURCE} -P ${CORVANE_BUILD_REVISION_SCRIPT})

add_custom_target(corvane_build_revision
  COMMAND ${CMAKE_COMMAND} -DGIT_EXECUTABLE=${GIT_EXECUTABLE} -DSOURCE_DIR=${CMAKE_SOURCE_DIR}
          -DOUTPUT=${CORVANE_BUILD_REVISION_SOURCE} -P ${CORVANE_BUILD_REVISION_SCRIPT}
  BYPRODUCTS ${CORVANE_BUILD_REVISION_SOURCE}
  COMMENT "Checking the source revision"
  VERBATIM)

# The library corvane_build-revision compiles the generated file; it is declared later in the root list.
cmake_language(DEFER CALL add_dependencies corvane_build-revision corvane_build_revision)
