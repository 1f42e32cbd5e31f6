# A build made to find faults rather than to ship: every target compiled
# with sanitizers, a finding stops the program (-fno-sanitize-recover) and
# so fails the test that ran it.
# -O1 -g1: the sanitizers' usual level, and half the compile time of -O2 -g
# for the Beast-heavy gateway; line numbers in reports are all we need.
set(QZ_CHECK_FLAGS -O1 -g1 -fno-omit-frame-pointer -fno-sanitize-recover=all)
if(QZ_SANITIZE)
  list(APPEND QZ_CHECK_FLAGS -fsanitize=${QZ_SANITIZE})
  add_link_options(-fsanitize=${QZ_SANITIZE})
endif()
if(QZ_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
    message(FATAL_ERROR "QZ_FUZZ needs clang: configure with -DCMAKE_CXX_COMPILER=clang++-14")
  endif()
  # Libraries get the coverage hooks; each fuzz target links the driver.
  list(APPEND QZ_CHECK_FLAGS -fsanitize=fuzzer-no-link,address,undefined)
  add_link_options(-fsanitize=address,undefined)
endif()
add_compile_options(${QZ_CHECK_FLAGS})

# The fuzz build compiles only the parsers it needs (fuzz/CMakeLists.txt).
if(QZ_SANITIZE)
  add_subdirectory(gateway)
endif()
# The shell's plain parts run on one thread: the thread-sanitized build
# leaves them out and spends its time on the gateway.
if(NOT QZ_SANITIZE STREQUAL "thread")
  include(cmake/shell_pure_parts.cmake)
endif()
if(QZ_FUZZ)
  add_subdirectory(fuzz)
endif()
