# corvane_folder(<folder> DEPS <targets...> [TESTING_DEPS <targets...>] [NO_UNITY] [NO_UNITY_LIBRARY]
#                [UNITY_EXCLUDE <files...>])
# Builds library corvane_<folder> from every .cpp below <folder>/ (tests and testing excluded);
# <folder> may be a subfolder ("kimi-k3/model" gives corvane_kimi-k3_model) where one area's units
# sit at different levels, so that each unit's library links only the areas below it;
# when <folder>/testing/ holds sources, a test-support library corvane_<folder>_testing (linked
# with TESTING_DEPS) that this folder's tests and later folders' tests may link; and, when
# <folder>/tests/ holds sources, one GoogleTest executable corvane_<folder>_tests labelled
# <folder> so that `ctest -L <folder>` runs that subset.
#
# Build cost: every library and program compiles against one precompiled header of the standard
# headers and nlohmann/json, every test executable against one that adds GoogleTest. Libraries and
# test executables compile their sources in batches of CORVANE_UNITY_BATCH_SIZE (unity build, on by
# default and in CI). In a batch, file-local names (anonymous namespaces, statics, using-declarations)
# of its files share one unit, and adding a source reshuffles the batches: a clash then shows as a
# compile error ("redefinition of", "conflicting declaration", "ambiguating new declaration"), which is
# fixed by giving the file-local name a name of its own file (DecodeCase -> Qwen4DecodeCase), or else
# by naming the source in UNITY_EXCLUDE (paths relative to <folder>/) so it compiles on its own. Two
# file-local functions of one name with different parameters show no error at all: they overload, and a
# call may reach the other file's function, so file-local function names are kept unique in the whole
# library and test executable, not only in today's batch; scripts/check-unity-names.py (CTest
# UnityNames.Tree) fails when two sources of one target repeat one. GoogleTest's namespace is written
# ::testing inside namespace corvane, where a corvane::testing declared by an earlier file of the batch
# would hide it. NO_UNITY compiles every source of the folder on its own; NO_UNITY_LIBRARY only the
# library's (its tests are still batched). Sources using Highway's per-target re-inclusion are always
# compiled on their own, so the vector kernels' code never depends on how the batches fall.
set(CORVANE_WARNINGS -Wall -Wextra)

# Debug information is wanted in local and sanitizer builds, not in CI's: CORVANE_DEBUG_INFO=OFF drops
# -g from the build type's flags and keeps the optimisation level. The default build type
# (RelWithDebInfo) carries line tables only (CORVANE_DEBUG_INFO_LEVEL -g1): backtraces, profiles and
# sanitizer reports still name file and line, at a third of the compile time full -g adds. A Debug
# build, or CORVANE_DEBUG_INFO_LEVEL=-g, gives a debugger the full view of variables and types.
option(CORVANE_DEBUG_INFO "Compile with debug information" ON)
set(CORVANE_DEBUG_INFO_LEVEL "-g1" CACHE STRING "Debug information of RelWithDebInfo builds: -g1 (line tables) or -g (full)")
if(NOT CORVANE_DEBUG_INFO_LEVEL MATCHES "^-g[0-3]?$")
  message(FATAL_ERROR "CORVANE_DEBUG_INFO_LEVEL must be -g, -g1, -g2 or -g3, not \"${CORVANE_DEBUG_INFO_LEVEL}\"")
endif()
foreach(lang C CXX)
  if(NOT CORVANE_DEBUG_INFO)
    foreach(config DEBUG RELWITHDEBINFO)
      string(REGEX REPLACE "(^| )-g[0-9]*( |$)" " " CMAKE_${lang}_FLAGS_${config} "${CMAKE_${lang}_FLAGS_${config}}")
    endforeach()
  else()
    string(REGEX REPLACE "(^| )-g[0-9]*( |$)" "\\1${CORVANE_DEBUG_INFO_LEVEL}\\2" CMAKE_${lang}_FLAGS_RELWITHDEBINFO
      "${CMAKE_${lang}_FLAGS_RELWITHDEBINFO}")
  endif()
endforeach()

# ccache when it is installed (or when the compiler launcher names it). Its base folder is the source
# root, so that a clone in another folder hits the same cache, and the sloppiness and -fpch-preprocess
# that ccache needs to cache units compiled against a precompiled header are set here. CCACHE_DISABLE=1
# in the environment turns it off for one build.
option(CORVANE_CCACHE "Compile through ccache when it is installed" ON)
find_program(CORVANE_CCACHE_PROGRAM ccache)
set(corvane_launcher ${CMAKE_CXX_COMPILER_LAUNCHER})
if(CORVANE_CCACHE AND CORVANE_CCACHE_PROGRAM AND NOT corvane_launcher)
  set(corvane_launcher ${CORVANE_CCACHE_PROGRAM})
endif()
set(corvane_with_ccache OFF)
set(corvane_launcher_items)
foreach(item ${corvane_launcher})
  get_filename_component(item_name "${item}" NAME)
  if(item_name STREQUAL "ccache")
    set(corvane_with_ccache ON)
    list(APPEND corvane_launcher_items env CCACHE_BASEDIR=${CMAKE_SOURCE_DIR}
      CCACHE_SLOPPINESS=pch_defines,time_macros)
  endif()
  list(APPEND corvane_launcher_items "${item}")
endforeach()
if(corvane_with_ccache)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${corvane_launcher_items})
  set(CMAKE_C_COMPILER_LAUNCHER ${corvane_launcher_items})
  # A unity batch includes its sources by absolute path, so __FILE__ (every GoogleTest assertion
  # holds it) would name the clone's folder and a clone in another folder, such as CI's next run,
  # would miss the cache for every test unit; written relative to the source root, it does not.
  add_compile_options(-fmacro-prefix-map=${CMAKE_SOURCE_DIR}/=)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-fpch-preprocess)
  elseif(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_compile_options("SHELL:-Xclang -fno-pch-timestamp")
  endif()
endif()

# Test code needs no -O2: its cost is compiling GoogleTest's and the tables' instantiations, not running
# them, and the code under test is in the libraries, which keep the build type's optimisation. -Og keeps
# the tests debuggable and compiles about a third faster than -O2. Empty: the build type's level.
set(CORVANE_TEST_OPTIMIZATION "-Og" CACHE STRING "Optimisation flag for test sources (empty: the build type's)")

# A faster linker when the toolchain has one: relinking the test executables after an edit dominates an
# incremental build. CORVANE_LINKER=default keeps the compiler's own.
set(CORVANE_LINKER "auto" CACHE STRING "Linker: auto (lld, else gold, else default), lld, gold or default")
if(NOT CORVANE_LINKER STREQUAL "default")
  include(CheckLinkerFlag)
  set(corvane_linker_candidates ${CORVANE_LINKER})
  if(CORVANE_LINKER STREQUAL "auto")
    set(corvane_linker_candidates lld gold)
  endif()
  foreach(candidate ${corvane_linker_candidates})
    string(TOUPPER ${candidate} candidate_upper)
    check_linker_flag(CXX "-fuse-ld=${candidate}" CORVANE_HAS_LINKER_${candidate_upper})
    if(CORVANE_HAS_LINKER_${candidate_upper})
      add_link_options("-fuse-ld=${candidate}")
      break()
    endif()
  endforeach()
endif()

option(CORVANE_PRECOMPILED_HEADERS "Precompile the headers most units include" ON)
# Test executables and libraries compile in unity batches by default (CI builds them so): each batch
# pays for the headers and the template instantiations its files share (nlohmann/json, std::function,
# variants, GoogleTest and the tables) once instead of once per file.
option(CORVANE_UNITY_TESTS "Compile the sources of each test executable in batches" ON)
option(CORVANE_UNITY_BUILD "Also compile the sources of each library in batches" ON)
set(CORVANE_UNITY_BATCH_SIZE 8 CACHE STRING "Sources compiled together in one unity batch")

# Standard headers most units include; nlohmann/json is the costliest header the libraries use.
set(CORVANE_PCH_HEADERS
  <algorithm> <array> <atomic> <chrono> <condition_variable> <cstddef> <cstdint> <cstring>
  <filesystem> <fstream> <functional> <limits> <map> <memory> <mutex> <optional> <span>
  <stdexcept> <string> <string_view> <thread> <utility> <variant> <vector>
  <nlohmann/json.hpp>)
set(CORVANE_TEST_PCH_HEADERS ${CORVANE_PCH_HEADERS} <gtest/gtest.h>)

# Two targets compile the precompiled headers once, and every library, test executable and program
# reuses theirs: the flags are the same everywhere (the sanitizer and build-type flags apply to all),
# and GCC ignores a precompiled header, with a warning, where they are not.
if(CORVANE_PRECOMPILED_HEADERS)
  file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/generated/PrecompiledHeaders.cpp
    CONTENT "// Compiles the precompiled headers that every Corvane target reuses.\n")
  add_library(corvane_pch OBJECT ${CMAKE_BINARY_DIR}/generated/PrecompiledHeaders.cpp)
  target_compile_options(corvane_pch PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_pch PRIVATE nlohmann_json::nlohmann_json)
  target_precompile_headers(corvane_pch PRIVATE ${CORVANE_PCH_HEADERS})
  add_library(corvane_pch_tests OBJECT ${CMAKE_BINARY_DIR}/generated/PrecompiledHeaders.cpp)
  target_compile_options(corvane_pch_tests PRIVATE ${CORVANE_WARNINGS})
  target_link_libraries(corvane_pch_tests PRIVATE nlohmann_json::nlohmann_json GTest::gtest)
  target_compile_options(corvane_pch_tests PRIVATE ${CORVANE_TEST_OPTIMIZATION})
  target_precompile_headers(corvane_pch_tests PRIVATE ${CORVANE_TEST_PCH_HEADERS})
endif()
# The targets whose precompiled headers a folder's library, test support and tests reuse.
set(CORVANE_PCH_FROM corvane_pch)
set(CORVANE_TEST_PCH_FROM corvane_pch_tests)

# The Qt views compile as position-independent code, which Qt asks of every unit linking it, so they
# cannot reuse the shared precompiled headers: two more targets precompile the same headers with the
# Qt Widgets headers the views include most, as position-independent code with Qt's definitions.
# Call once Qt is found; the views' folder then names them in CORVANE_PCH_FROM / CORVANE_TEST_PCH_FROM,
# and the Qt programs reuse corvane_pch_qt.
set(CORVANE_QT_PCH_HEADERS
  <QAbstractButton> <QApplication> <QEvent> <QHBoxLayout> <QImage> <QLabel> <QLineEdit> <QMessageBox>
  <QPainter> <QPainterPath> <QPointer> <QPushButton> <QScrollArea> <QString> <QTimer> <QToolButton>
  <QVBoxLayout> <QWidget>)
function(corvane_qt_precompiled_headers)
  if(NOT CORVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  foreach(kind qt qt_tests)
    add_library(corvane_pch_${kind} OBJECT ${CMAKE_BINARY_DIR}/generated/PrecompiledHeaders.cpp)
    set_target_properties(corvane_pch_${kind} PROPERTIES POSITION_INDEPENDENT_CODE ON)
    target_compile_options(corvane_pch_${kind} PRIVATE ${CORVANE_WARNINGS})
    target_compile_definitions(corvane_pch_${kind} PRIVATE QT_NO_KEYWORDS)
    target_link_libraries(corvane_pch_${kind} PRIVATE nlohmann_json::nlohmann_json Qt6::Widgets Qt6::Gui Qt6::DBus)
  endforeach()
  target_precompile_headers(corvane_pch_qt PRIVATE ${CORVANE_PCH_HEADERS} ${CORVANE_QT_PCH_HEADERS})
  target_link_libraries(corvane_pch_qt_tests PRIVATE GTest::gtest Qt6::Test)
  target_compile_options(corvane_pch_qt_tests PRIVATE ${CORVANE_TEST_OPTIMIZATION})
  target_precompile_headers(corvane_pch_qt_tests PRIVATE ${CORVANE_TEST_PCH_HEADERS} ${CORVANE_QT_PCH_HEADERS}
    <QSignalSpy> <QTest>)
endfunction()

# Every test runs in a home of its own: the launcher makes a fresh folder for HOME, the XDG data,
# config, cache, state and runtime folders and TMPDIR, runs the test, removes the folder and passes the
# exit status on. GoogleTest executables get it as their emulator, which gtest_discover_tests puts in
# front of both the listing and every test; other tests name CORVANE_TEST_HOME before their command.
# Generated test artifacts keep their absolute place in the build tree and stay shared.
add_executable(corvane-test-home ${CMAKE_SOURCE_DIR}/tools/support/TestHome.cpp)
target_compile_options(corvane-test-home PRIVATE ${CORVANE_WARNINGS})
set(CORVANE_TEST_HOME $<TARGET_FILE:corvane-test-home>)

# Turns on the unity build of <target>, keeping out the named files (relative to <folder>/) and those that re-include
# themselves through Highway's foreach_target.
function(corvane_unity_build target folder sources excluded enabled)
  if(NOT enabled)
    return()
  endif()
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${CORVANE_UNITY_BATCH_SIZE})
  # GCC takes a batch's included sources for headers and warns that a coroutine frame holding a
  # file-local type "uses the anonymous namespace": one unit is all there is, so nothing can clash.
  target_compile_options(${target} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  foreach(src ${sources})
    file(RELATIVE_PATH in_folder ${CMAKE_SOURCE_DIR}/${folder} ${src})
    file(STRINGS ${src} self_including REGEX "HWY_TARGET_INCLUDE")
    if(in_folder IN_LIST excluded OR self_including)
      set_source_files_properties(${src} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
    endif()
  endforeach()
endfunction()

# Test sources whose own arithmetic (a float64 reference layer, a host stand-in for the experts) is
# most of their tests' running time compile at -O2 instead of CORVANE_TEST_OPTIMIZATION (Debug builds
# keep -O0). They compile on their own, outside unity batches, and without the tests' precompiled
# header, which GCC cannot use at another optimisation level. -O2 leaves floating-point results as
# they are (no contraction under -std=c++20, no fast-math), so the tests compute what they computed.
function(corvane_optimized_test_sources)
  if(NOT CORVANE_TEST_OPTIMIZATION)
    return()
  endif()
  set_source_files_properties(${ARGN} PROPERTIES COMPILE_OPTIONS "$<IF:$<CONFIG:Debug>,-O0,-O2>"
    SKIP_PRECOMPILE_HEADERS ON SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()

function(corvane_folder folder)
  cmake_parse_arguments(ARG "NO_UNITY;NO_UNITY_LIBRARY" "" "DEPS;TESTING_DEPS;UNITY_EXCLUDE" ${ARGN})
  string(REPLACE "/" "_" lib "corvane_${folder}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  list(FILTER sources EXCLUDE REGEX "/${folder}/tests/")
  list(FILTER sources EXCLUDE REGEX "/${folder}/testing/")
  if(sources)
    add_library(${lib} STATIC ${sources})
    # The fuzz replay finds the library holding a parser by its folder (cmake/FuzzReplaySanitizers.cmake).
    set_property(GLOBAL APPEND PROPERTY CORVANE_LIBRARY_FOLDERS ${folder})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${lib} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
    if(CORVANE_PRECOMPILED_HEADERS)
      target_precompile_headers(${lib} REUSE_FROM ${CORVANE_PCH_FROM})
    endif()
    if(NOT ARG_NO_UNITY AND NOT ARG_NO_UNITY_LIBRARY)
      corvane_unity_build(${lib} ${folder} "${sources}" "${ARG_UNITY_EXCLUDE}" ${CORVANE_UNITY_BUILD})
    endif()
  else()
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${lib} INTERFACE ${ARG_DEPS})
  endif()

  file(GLOB_RECURSE testing CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/testing/*.cpp)
  if(testing)
    add_library(${lib}_testing STATIC ${testing})
    target_compile_options(${lib}_testing PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${lib}_testing PUBLIC ${lib} ${ARG_TESTING_DEPS})
    if(CORVANE_PRECOMPILED_HEADERS)
      target_precompile_headers(${lib}_testing REUSE_FROM ${CORVANE_PCH_FROM})
    endif()
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/tests/*.cpp)
  if(tests)
    set(exe ${lib}_tests)
    add_executable(${exe} ${tests} ${CMAKE_SOURCE_DIR}/platform/testing/TestArtifactsJoinedAtStart.cpp)
    target_compile_options(${exe} PRIVATE ${CORVANE_WARNINGS} ${CORVANE_TEST_OPTIMIZATION})
    target_link_libraries(${exe} PRIVATE ${lib} corvane_platform_testing GTest::gtest GTest::gmock GTest::gtest_main)
    if(testing)
      target_link_libraries(${exe} PRIVATE ${lib}_testing)
    endif()
    if(CORVANE_PRECOMPILED_HEADERS)
      target_precompile_headers(${exe} REUSE_FROM ${CORVANE_TEST_PCH_FROM})
    endif()
    if(NOT ARG_NO_UNITY)
      corvane_unity_build(${exe} ${folder} "${tests}" "${ARG_UNITY_EXCLUDE}" ${CORVANE_UNITY_TESTS})
    endif()
    # Tests are listed when CTest runs, not after each link, so that a rebuild does not run every
    # relinked test executable. Each needs the set-up that clears generated test artifacts a rebuilt
    # library made stale (CMakeLists.txt), which CTest then runs first even for a subset.
    set_target_properties(${exe} PROPERTIES CROSSCOMPILING_EMULATOR ${CORVANE_TEST_HOME})
    add_dependencies(${exe} corvane-test-home corvane-test-artifacts)
    gtest_discover_tests(${exe} PROPERTIES LABELS ${folder} FIXTURES_REQUIRED corvane_test_artifacts
      DISCOVERY_TIMEOUT 60 DISCOVERY_MODE PRE_TEST)
  endif()
endfunction()
