# corvida_embed(<target> <symbol> <file>)
# Compiles <file> into <target> as `extern const std::string_view <symbol>`
# (in namespace corvida::resources), regenerated when the file changes.
function(corvida_embed target symbol file)
  set(out ${PROJECT_BINARY_DIR}/generated/embed/${symbol}.cc)
  add_custom_command(
    OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -DIN=${file} -DOUT=${out} -DSYMBOL=${symbol}
            -P ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    DEPENDS ${file} ${PROJECT_SOURCE_DIR}/cmake/EmbedFile.cmake
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
