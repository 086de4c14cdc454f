# The fuzz replay of the main build tree under AddressSanitizer and UndefinedBehaviorSanitizer
# without a second build tree: each replay program links sanitized copies of the parser sources its
# target reaches, and the rest of the libraries as the main build made them.
#
# The folders a target reaches are those of the headers its source includes (fuzz/, tests/ and
# testing/ folders aside). In those folders, the sources it reaches are followed from its includes
# through the includes of every file reached, staying in those folders: a header's source of the
# same name, and a source with no header of its own (a unit split over several files) that includes
# a reached header of its folder. Including "storage/containers/QuantizedTileContainer.hpp" thus
# sanitizes QuantizedTileContainer.cpp, the header's split parts (QuantizedTileHeader.cpp, ...) and
# the sources of the folder's headers they include, not the folder's other containers. Each folder
# compiles once, as an object library of the sources any replay program reaches there, with its
# library's options and usage requirements, shared by every replay program that reaches it. A
# program links these objects ahead of the libraries, so the parsers' own symbols come from the
# sanitized objects; a library's unity batch that holds a parser beside other sources may still be
# pulled in for those others, and --allow-multiple-definition then keeps the sanitized definition,
# the first the linker met. The sanitized copies compile at -O0: the replay runs a few seconds, and
# -O0 compiles them a third faster than -O1 (both find what the sanitizers find).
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

# The library folder holding <dir> (relative to the source root) in <out>: the deepest folder of a
# library that holds it, or "" when none does or <dir> is a fuzz, tests or testing folder.
function(corvane_sanitized_owner dir out)
  set(${out} "" PARENT_SCOPE)
  if(dir STREQUAL "" OR dir MATCHES "(^|/)(tests|testing)(/|$)" OR dir MATCHES "^fuzz(/|$)")
    return()
  endif()
  get_property(folders GLOBAL PROPERTY CORVANE_LIBRARY_FOLDERS)
  set(owner "")
  foreach(folder IN LISTS folders)
    string(LENGTH "${folder}" length)
    string(LENGTH "${owner}" owner_length)
    if((dir STREQUAL folder OR dir MATCHES "^${folder}/") AND length GREATER owner_length)
      set(owner ${folder})
    endif()
  endforeach()
  set(${out} ${owner} PARENT_SCOPE)
endfunction()

# The quoted includes of <file> (absolute), as written, in <out>.
function(corvane_sanitized_includes file out)
  set(found)
  if(EXISTS ${file})
    file(STRINGS ${file} lines REGEX "^#include \"[^\"]+\"")
    foreach(line IN LISTS lines)
      string(REGEX REPLACE "^#include \"([^\"]+)\".*" "\\1" header "${line}")
      list(APPEND found ${header})
    endforeach()
  endif()
  set(${out} ${found} PARENT_SCOPE)
endfunction()

# The sources (relative to the source root) that <source>, a fuzz target, reaches in the folders of
# the headers it includes, in <out> (see the top of this file).
function(corvane_sanitized_reached_sources source out)
  corvane_sanitized_includes(${source} direct)
  set(dirs)
  foreach(header IN LISTS direct)
    get_filename_component(dir ${header} DIRECTORY)
    corvane_sanitized_owner("${dir}" owner)
    if(owner)
      list(APPEND dirs ${dir})
    endif()
  endforeach()
  list(REMOVE_DUPLICATES dirs)
  # Each folder's sources without a header of their own, by the headers of the folder they include.
  foreach(dir IN LISTS dirs)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    file(GLOB folder_sources RELATIVE ${CMAKE_SOURCE_DIR} CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/${dir}/*.cpp)
    foreach(src IN LISTS folder_sources)
      string(REGEX REPLACE "\\.cpp$" "" stem ${src})
      if(EXISTS ${CMAKE_SOURCE_DIR}/${stem}.hpp OR EXISTS ${CMAKE_SOURCE_DIR}/${stem}.h)
        continue()
      endif()
      corvane_sanitized_includes(${CMAKE_SOURCE_DIR}/${src} parts)
      foreach(header IN LISTS parts)
        get_filename_component(header_dir ${header} DIRECTORY)
        if(header_dir STREQUAL dir)
          string(MAKE_C_IDENTIFIER "${header}" header_key)
          list(APPEND split_${header_key} ${src})
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(pending ${direct})
  set(seen)
  set(reached)
  while(pending)
    list(POP_FRONT pending file)
    if(file IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${file})
    get_filename_component(dir ${file} DIRECTORY)
    if(NOT dir IN_LIST dirs)
      continue()
    endif()
    string(REGEX REPLACE "\\.(hpp|h|cpp)$" "" stem ${file})
    string(MAKE_C_IDENTIFIER "${file}" file_key)
    set(sources ${split_${file_key}})
    if(EXISTS ${CMAKE_SOURCE_DIR}/${stem}.cpp)
      list(APPEND sources ${stem}.cpp)
    endif()
    foreach(src IN LISTS sources)
      if(NOT src IN_LIST reached)
        list(APPEND reached ${src})
        list(APPEND pending ${src})
      endif()
    endforeach()
    corvane_sanitized_includes(${CMAKE_SOURCE_DIR}/${file} next)
    list(APPEND pending ${next})
  endwhile()
  set(${out} ${reached} PARENT_SCOPE)
endfunction()

# The object library of the sanitized <sources> (absolute) of <dir> (relative to the source root),
# whose library is corvane_<owner>; named corvane_sanitized_<dir>.
function(corvane_sanitized_parser_folder dir owner sources)
  string(MAKE_C_IDENTIFIER "corvane_sanitized_${dir}" name)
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
endfunction()

# Makes <program>, built from <source>, a sanitized replay: its own sources compile sanitized and it
# links the sanitizers' run-time libraries. The sanitized parsers it reaches are linked by
# corvane_sanitized_replay_link(), once every replay program is named.
function(corvane_sanitized_replay program source)
  # GCC's -Wmaybe-uninitialized misreads the sanitizers' instrumentation (variants of strings, here).
  target_compile_options(${program} PRIVATE ${CORVANE_FUZZ_REPLAY_SANITIZE_FLAGS} -O0
    $<$<CXX_COMPILER_ID:GNU>:-Wno-maybe-uninitialized>)
  target_link_options(${program} PRIVATE -fsanitize=address,undefined LINKER:--allow-multiple-definition)
  corvane_sanitized_precompiled_headers(${program})
  set_property(GLOBAL APPEND PROPERTY CORVANE_SANITIZED_REPLAYS "${program}=${source}")
endfunction()

# Compiles each folder's sanitized sources that any replay program reaches, once, and links every
# replay program with the folders it reaches.
function(corvane_sanitized_replay_link)
  get_property(replays GLOBAL PROPERTY CORVANE_SANITIZED_REPLAYS)
  set(all_dirs)
  foreach(replay IN LISTS replays)
    string(REGEX REPLACE "=.*" "" program "${replay}")
    string(REGEX REPLACE "^[^=]*=" "" source "${replay}")
    corvane_sanitized_reached_sources(${source} reached)
    set(dirs_${program})
    foreach(src IN LISTS reached)
      get_filename_component(dir ${src} DIRECTORY)
      string(MAKE_C_IDENTIFIER "${dir}" key)
      list(APPEND sources_${key} ${CMAKE_SOURCE_DIR}/${src})
      list(APPEND dirs_${program} ${dir})
      list(APPEND all_dirs ${dir})
    endforeach()
  endforeach()
  list(REMOVE_DUPLICATES all_dirs)
  foreach(dir IN LISTS all_dirs)
    string(MAKE_C_IDENTIFIER "${dir}" key)
    list(REMOVE_DUPLICATES sources_${key})
    corvane_sanitized_owner("${dir}" owner)
    corvane_sanitized_parser_folder(${dir} ${owner} "${sources_${key}}")
  endforeach()
  foreach(replay IN LISTS replays)
    string(REGEX REPLACE "=.*" "" program "${replay}")
    set(objects)
    foreach(dir IN LISTS dirs_${program})
      string(MAKE_C_IDENTIFIER "corvane_sanitized_${dir}" name)
      list(APPEND objects ${name})
    endforeach()
    list(REMOVE_DUPLICATES objects)
    # Objects first: CMake puts linked object libraries' objects among the program's own.
    target_link_libraries(${program} PRIVATE ${objects})
  endforeach()
endfunction()
