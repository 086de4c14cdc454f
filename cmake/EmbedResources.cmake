# corvane_embed_resources(<target> <file>...)
# Adds to <target> a source, generated at build time from the files, that defines
# corvane::embeddedResource(name) over their bytes (each named by its file name).
function(corvane_embed_resources target)
  set(output ${CMAKE_BINARY_DIR}/generated/${target}_resources.cpp)
  set(pairs "")
  foreach(file IN LISTS ARGN)
    get_filename_component(name ${file} NAME)
    list(APPEND pairs "${name}=${file}")
  endforeach()
  string(REPLACE ";" "\\;" pairsArgument "${pairs}")
  add_custom_command(OUTPUT ${output}
    COMMAND ${CMAKE_COMMAND} -DOUTPUT=${output} "-DRESOURCES=${pairsArgument}"
      -P ${CMAKE_SOURCE_DIR}/cmake/EmbedResourcesScript.cmake
    DEPENDS ${ARGN} ${CMAKE_SOURCE_DIR}/cmake/EmbedResourcesScript.cmake
    COMMENT "Embedding resources of ${target}" VERBATIM)
  target_sources(${target} PRIVATE ${output})
endfunction()
