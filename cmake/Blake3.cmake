# The BLAKE3 reference C sources, as installed by Debian's librust-blake3-dev
# under /usr/share/cargo/registry/blake3-<version>/c/, built into the static
# library quon_blake3_c. On x86-64 the SSE2, SSE4.1, AVX2 and AVX-512 assembly
# is included and chosen at run time by the library's CPU dispatch; elsewhere
# only the portable code is built. Reached through engine/infra/blake3.hpp.
if(TARGET quon_blake3_c)
  return()
endif()

file(GLOB _blake3_dirs LIST_DIRECTORIES true /usr/share/cargo/registry/blake3-*/c)
set(_blake3_dir "")
foreach(d IN LISTS _blake3_dirs)
  if(EXISTS ${d}/blake3.h AND EXISTS ${d}/blake3_dispatch.c)
    set(_blake3_dir ${d})
  endif()
endforeach()
if(NOT _blake3_dir)
  message(FATAL_ERROR "BLAKE3 C sources not found under /usr/share/cargo/registry/blake3-*/c: "
                      "install the Debian package librust-blake3-dev (bash scripts/setup)")
endif()
message(STATUS "BLAKE3 C sources: ${_blake3_dir}")

set(_blake3_sources ${_blake3_dir}/blake3.c ${_blake3_dir}/blake3_dispatch.c ${_blake3_dir}/blake3_portable.c)
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$" AND NOT WIN32)
  list(APPEND _blake3_sources
    ${_blake3_dir}/blake3_sse2_x86-64_unix.S
    ${_blake3_dir}/blake3_sse41_x86-64_unix.S
    ${_blake3_dir}/blake3_avx2_x86-64_unix.S
    ${_blake3_dir}/blake3_avx512_x86-64_unix.S)
  set(_blake3_defs)
else()
  set(_blake3_defs BLAKE3_NO_SSE2 BLAKE3_NO_SSE41 BLAKE3_NO_AVX2 BLAKE3_NO_AVX512)
endif()

add_library(quon_blake3_c STATIC ${_blake3_sources})
target_include_directories(quon_blake3_c PUBLIC ${_blake3_dir})
target_compile_definitions(quon_blake3_c PRIVATE ${_blake3_defs})
set_target_properties(quon_blake3_c PROPERTIES POSITION_INDEPENDENT_CODE ON)
