# corvane_embed_resources(<target> [FUNCTION <name>] <file>...)
# Adds to <target> a source, generated at build time from the files, that defines
# corvane::<name>(resourceName) over their bytes (each named by its file name). <name> defaults to
# embeddedResource; a second library that embeds resources names its own function, so that both
# can be linked into one program.
function(corvane_embed_resources target)
  cmake_parse_arguments(ARG "" "FUNCTION" "" ${ARGN})
  if(NOT ARG_FUNCTION)
    set(ARG_FUNCTION embeddedResource)
  endif()
  set(output ${CMAKE_BINARY_DIR}/generated/${target}_resources.cpp)
  set(pairs "")
  foreach(file IN LISTS ARG_UNPARSED_ARGUMENTS)
    get_filename_component(name ${file} NAME)
    list(APPEND pairs "${name}=${file}")
  endforeach()
  string(REPLACE ";" "\\;" pairsArgument "${pairs}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DRESOURCES=${pairsArgument}" -DFUNCTION=${ARG_FUNCTION}
      -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResourcesScript.cmake
    DEPENDS ${ARG_UNPARSED_ARGUMENTS} ${CMAKE_SOURCE_DIR}/cmake/EmbedResourcesScript.cmake
    COMMENT "Embedding resources of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
