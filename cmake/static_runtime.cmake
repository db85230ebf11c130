# The command's start-up: brushconv_static_runtime(TARGET) links the C++
# runtime (libstdc++ and libgcc's unwinder) into the program itself, so that
# a run loads no more than the C library and zlib, and leaves
# out the parts of it that nothing calls. The program uses little of that
# runtime (std::string for file names, operator new), and loading it as
# shared libraries, mapping them and looking up and relocating their
# symbols, made a small conversion take ten times the instructions
# (doc/benchmarks.md). zlib stays a shared library: a packaged program may
# not carry a copy of it (lintian: embedded-library).
#
# GCC and Clang on ELF systems only: Windows builds link their runtime in
# their own way, and a build with the sanitizers (BRUSHCONV_SANITIZE,
# BRUSHCONV_FUZZ) keeps the shared runtime, whose operator new the
# sanitizer replaces.
function(brushconv_static_runtime target)
  if(CMAKE_EXECUTABLE_FORMAT STREQUAL "ELF" AND CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang" AND NOT EMSCRIPTEN
     AND NOT BRUSHCONV_SANITIZED_BY)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc LINKER:--gc-sections)
  endif()
endfunction()
