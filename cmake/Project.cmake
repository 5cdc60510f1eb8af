# Warnings (as errors) and sanitizer flags for the project's own targets.
add_library(velotra_options INTERFACE)
target_compile_options(velotra_options INTERFACE -Wall -Wextra -Werror)
target_include_directories(velotra_options INTERFACE ${PROJECT_SOURCE_DIR}/src)
if(VELOTRA_SANITIZE)
  target_compile_options(velotra_options INTERFACE
    -fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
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
