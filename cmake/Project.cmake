# Warnings (as errors where VELOTRA_WERROR is on) and sanitizer flags for the project's own targets.
add_library(velotra_options INTERFACE)
target_compile_options(velotra_options INTERFACE -Wall -Wextra)
if(VELOTRA_WERROR)
  target_compile_options(velotra_options INTERFACE -Werror)
endif()
# Known false positives of GCC 12, not something our code can avoid: -Wrestrict on std::string concatenation
# at -O2 and above, inside libstdc++'s own inlined code; -Wmismatched-new-delete on Asio's coroutine frames,
# whose class-specific operator new and delete do match (it comes and goes with what GCC inlines into a frame);
# -Wmaybe-uninitialized at -O3 on the inactive member of a std::expected moved into a std::unexpected.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(velotra_options INTERFACE -Wno-restrict -Wno-mismatched-new-delete -Wno-maybe-uninitialized)
endif()
target_include_directories(velotra_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
# Source places the code names (std::source_location, the places in a connection task's error) are given within the
# source tree: the folder a machine built it in is nothing to the user.
target_compile_options(velotra_options INTERFACE -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
# Clang 16 reports __cpp_concepts 201907, for which libstdc++ 12 hides <expected>; it implements all that
# <expected> needs, so it is told the C++20 value.
if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 17)
  target_compile_options(velotra_options INTERFACE -U__cpp_concepts -D__cpp_concepts=202002L)
endif()
if(VELOTRA_SANITIZE)
  target_compile_options(velotra_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velotra_options INTERFACE -fsanitize=address,undefined)
endif()
if(VELOTRA_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "VELOTRA_FUZZ needs clang and its libFuzzer: configure with the fuzz preset")
  endif()
  # Coverage for libFuzzer in every project object; the fuzz targets link libFuzzer itself.
  target_compile_options(velotra_options INTERFACE
    -fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  target_link_options(velotra_options INTERFACE -fsanitize=address,undefined)
endif()

# velotra_library(NAME SOURCES... [DEPS ...]): one static library per layer.
function(velotra_library name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  if(ARG_SOURCES)
    add_library(${name} STATIC ${ARG_SOURCES})
    target_link_libraries(${name} PUBLIC velotra_options ${ARG_DEPS})
  else()  # a layer with headers only (so far)
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE velotra_options ${ARG_DEPS})
  endif()
endfunction()

# velotra_gtest(NAME SOURCES... [DEPS ...]): one GoogleTest executable, registered with CTest.
function(velotra_gtest name)
  cmake_parse_arguments(ARG "" "" "SOURCES;DEPS" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE velotra_options ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  include(GoogleTest)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()
