# corvane_folder(<folder> DEPS <targets...> [TESTING_DEPS <targets...>])
# Builds library corvane_<folder> from every .cpp below <folder>/ (tests and testing excluded);
# when <folder>/testing/ holds sources, a test-support library corvane_<folder>_testing (linked
# with TESTING_DEPS) that this folder's tests and later folders' tests may link; and, when
# <folder>/tests/ holds sources, one GoogleTest executable corvane_<folder>_tests labelled
# <folder> so that `ctest -L <folder>` runs that subset.
set(CORVANE_WARNINGS -Wall -Wextra)

function(corvane_folder folder)
  cmake_parse_arguments(ARG "" "" "DEPS;TESTING_DEPS" ${ARGN})
  set(lib corvane_${folder})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/${folder}/*.cpp ${CMAKE_SOURCE_DIR}/${folder}/*.c)
  list(FILTER sources EXCLUDE REGEX "/${folder}/tests/")
  list(FILTER sources EXCLUDE REGEX "/${folder}/testing/")
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${CMAKE_SOURCE_DIR})
    target_compile_options(${lib} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${lib} PUBLIC ${ARG_DEPS})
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
  endif()

  file(GLOB_RECURSE tests CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${folder}/tests/*.cpp)
  if(tests)
    set(exe ${lib}_tests)
    add_executable(${exe} ${tests})
    target_compile_options(${exe} PRIVATE ${CORVANE_WARNINGS})
    target_link_libraries(${exe} PRIVATE ${lib} GTest::gtest GTest::gmock GTest::gtest_main)
    if(testing)
      target_link_libraries(${exe} PRIVATE ${lib}_testing)
    endif()
    gtest_discover_tests(${exe} PROPERTIES LABELS ${folder} DISCOVERY_TIMEOUT 60)
  endif()
endfunction()
