# Compiler launcher, sanitizers and warnings shared by every target.

find_program(MORVEL_CCACHE ccache)
if(MORVEL_CCACHE)
  set(CMAKE_C_COMPILER_LAUNCHER "${MORVEL_CCACHE}")
  set(CMAKE_CXX_COMPILER_LAUNCHER "${MORVEL_CCACHE}")
endif()

if(MORVEL_SANITIZE AND MORVEL_TSAN)
  message(FATAL_ERROR "MORVEL_SANITIZE and MORVEL_TSAN cannot be combined")
endif()

if(MORVEL_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined -fno-sanitize-recover=all)
endif()
if(MORVEL_TSAN)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
if(MORVEL_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "MORVEL_FUZZ needs clang (configure with CXX=clang++-14 CC=clang-14)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# clang leaves sized deallocation off by default; the engine's aligned
# allocators call the sized operator delete, as GCC's C++20 mode allows.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-fsized-deallocation>)
endif()

# Warnings for project code only (dependencies come in as system includes).
set(MORVEL_WARNINGS -Wall -Wextra)
if(MORVEL_WERROR)
  list(APPEND MORVEL_WARNINGS -Werror)
endif()
