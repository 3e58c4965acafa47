# kd_embed(<target> <symbol> <file>): links <file> into <target> as bytes.
# Gives `extern "C" const unsigned char <symbol>[]` and `<symbol>_size` through
# the generated header <symbol>.embed.h in the target's include path.
function(kd_embed target symbol file)
  get_filename_component(abs ${file} ABSOLUTE)
  set(dir ${CMAKE_CURRENT_BINARY_DIR}/embed)
  file(MAKE_DIRECTORY ${dir})
  set(asm ${dir}/${symbol}.S)
  file(WRITE ${asm}.in
"    .section .rodata
    .global ${symbol}
    .global ${symbol}_size
    .balign 16
${symbol}:
    .incbin \"${abs}\"
${symbol}_end:
    .byte 0
    .balign 8
${symbol}_size:
    .quad ${symbol}_end - ${symbol}
    .section .note.GNU-stack,\"\",@progbits
")
  configure_file(${asm}.in ${asm} COPYONLY)
  set_source_files_properties(${asm} PROPERTIES OBJECT_DEPENDS ${abs})
  file(WRITE ${dir}/${symbol}.embed.h.in
"#pragma once
#include <cstddef>
extern \"C\" const unsigned char ${symbol}[];
extern \"C\" const std::size_t ${symbol}_size;
")
  configure_file(${dir}/${symbol}.embed.h.in ${dir}/${symbol}.embed.h COPYONLY)
  target_sources(${target} PRIVATE ${asm})
  target_include_directories(${target} PUBLIC ${dir})
endfunction()
