# The fuzz replay of the main build tree under AddressSanitizer and UndefinedBehaviorSanitizer
# without a second build tree: each replay program links sanitized copies of the parsers its target
# reaches, and the rest of the libraries as the main build made them.
#
# The parsers a target reaches are the sources of every folder whose headers the target's source
# includes (fuzz/, tests/ and testing/ folders aside): including "storage/containers/X.hpp" puts every
# source of storage/containers/ under the sanitizers. Each such folder compiles once, as an object
# library of its own with its library's options and usage requirements, shared by every replay
# program that reaches it. A program links these objects ahead of the libraries, so the parsers' own
# symbols come from the sanitized objects; a library's unity batch that holds a parser beside other
# sources may still be pulled in for those others, and --allow-multiple-definition then keeps the
# sanitized definition, the first the linker met. The sanitized copies compile at -O0: the
# replay runs a few seconds, and -O0 compiles them a third faster than -O1 (both find what the
# sanitizers find).
set(CORVANE_FUZZ_REPLAY_SANITIZE_FLAGS -fsanitize=address,undefined -fno-omit-frame-pointer
  -fno-sanitize-recover=undefined)

# The sanitized copies and programs reuse precompiled standard headers built with their flags (the
# shared ones are not: GCC takes a precompiled header only under the options it was built with).
function(corvane_sanitized_precompiled_headers target)
  if(NOT CORVANE_PRECOMPILED_HEADERS)
    return()
  endif()
  if(NOT TARGET corvane_pch_sanitized)
    add_library(corvane_pch_sanitized OBJECT ${CMAKE_BINARY_DIR}/generated/PrecompiledHeaders.cpp)
    target_compile_options(corvane_pch_sanitized PRIVATE ${CORVANE_WARNINGS} ${CORVANE_FUZZ_REPLAY_SANITIZE_FLAGS} -O0
      $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
    target_link_libraries(corvane_pch_sanitized PRIVATE nlohmann_json::nlohmann_json)
    target_precompile_headers(corvane_pch_sanitized PRIVATE ${CORVANE_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM corvane_pch_sanitized)
endfunction()

# The object library of the sanitized sources of <dir> (relative to the source root), made on first
# use; its name in <out>, or "" when <dir> holds no source of a library.
function(corvane_sanitized_parser_folder dir out)
  string(MAKE_C_IDENTIFIER "corvane_sanitized_${dir}" name)
  set(${out} "" PARENT_SCOPE)
  if(TARGET ${name})
    set(${out} ${name} PARENT_SCOPE)
    return()
  endif()
  if(dir MATCHES "(^|/)(tests|testing)(/|$)" OR dir MATCHES "^fuzz(/|$)")
    return()
  endif()
  # The deepest library folder that holds <dir>.
  get_property(folders GLOBAL PROPERTY CORVANE_LIBRARY_FOLDERS)
  set(owner "")
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" length)
    string(LENGTH "${owner}" owner_length)
    if((dir STREQUAL folder OR dir MATCHES "^${folder}/") AND length GREATER owner_length)
      set(owner ${folder})
    endif()
  endforeach()
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
  if(owner STREQUAL "" OR NOT sources)
    return()
  endif()
  string(REPLACE "/" "_" library "corvane_${owner}")
  add_library(${name} OBJECT ${sources})
  corvane_sanitized_precompiled_headers(${name})
  # The library's own options and definitions, the usage requirements of what it links, and the
  # options its sources were given one by one (those are properties of the root folder's scope).
  get_target_property(options ${library} COMPILE_OPTIONS)
  get_target_property(definitions ${library} COMPILE_DEFINITIONS)
  if(options)
    target_compile_options(${name} PRIVATE ${options})
  endif()
  if(definitions)
    target_compile_definitions(${name} PRIVATE ${definitions})
  endif()
  target_compile_options(${name} PRIVATE ${CORVANE_FUZZ_REPLAY_SANITIZE_FLAGS} -O0
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_libraries(${name} PRIVATE ${library})
  foreach(src IN LISTS sources)
    foreach(property COMPILE_OPTIONS COMPILE_DEFINITIONS SKIP_UNITY_BUILD_INCLUSION)
      get_source_file_property(value ${src} DIRECTORY ${CMAKE_SOURCE_DIR} ${property})
      if(value)
        set_source_files_properties(${src} PROPERTIES ${property} "${value}")
      endif()
    endforeach()
  endforeach()
  # Batched as the library batches them: sources that share a batch there share one here, so that
  # no two file-local names meet here that never met in the library.
  get_target_property(unity ${library} UNITY_BUILD)
  if(unity)
    get_target_property(batch_size ${library} UNITY_BUILD_BATCH_SIZE)
    get_target_property(library_sources ${library} SOURCES)
    set(position 0)
    foreach(src IN LISTS library_sources)
      get_source_file_property(skip ${src} DIRECTORY ${CMAKE_SOURCE_DIR} SKIP_UNITY_BUILD_INCLUSION)
      if(NOT src MATCHES "\\.cpp$" OR skip)
        continue()
      endif()
      if(src IN_LIST sources)
        math(EXPR batch "${position} / ${batch_size}")
        set_source_files_properties(${src} PROPERTIES UNITY_GROUP "batch_${batch}")
      endif()
      math(EXPR position "${position} + 1")
    endforeach()
    set_target_properties(${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
    target_compile_options(${name} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
  endif()
  set(${out} ${name} PARENT_SCOPE)
endfunction()

# Links <program>, built from <source>, with the sanitized parsers <source> reaches and the
# sanitizers' run-time libraries; the program's own sources compile sanitized too.
function(corvane_sanitized_replay program source)
  file(STRINGS ${source} includes REGEX "^#include \"[^\"]+\"")
  set(objects)
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
    get_filename_component(dir ${header} DIRECTORY)
    corvane_sanitized_parser_folder("${dir}" object_library)
    if(object_library)
      list(APPEND objects ${object_library})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES objects)
  # GCC's -Wmaybe-uninitialized misreads the sanitizers' instrumentation (variants of strings, here).
  target_compile_options(${program} PRIVATE ${CORVANE_FUZZ_REPLAY_SANITIZE_FLAGS} -O0
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(${program} PRIVATE -fsanitize=address,undefined LINKER:--allow-multiple-definition)
  # Objects first: CMake puts linked object libraries' objects among the program's own.
  target_link_libraries(${program} PRIVATE ${objects})
endfunction()
