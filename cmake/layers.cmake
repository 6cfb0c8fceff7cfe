# One static library per layer folder, from every .cc file in it except the
# programs' main files (main_*.cc), so that adding a file needs no edit here.
function(wl_layer name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  list(FILTER srcs EXCLUDE REGEX "/main_[^/]*\\.cc$")
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_link_libraries(${name} PUBLIC ${ARGN})
  else()
    add_library(${name} INTERFACE)
    target_link_libraries(${name} INTERFACE ${ARGN})
  endif()
endfunction()

# One GoogleTest executable per test folder, from every .cc file in it.
function(wl_test_folder name)
  file(GLOB srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  if(srcs)
    add_executable(${name} ${srcs})
    target_link_libraries(${name} PRIVATE ${ARGN} GTest::gtest GTest::gmock GTest::gtest_main)
    # The source tree (scripts, manual pages) is known when the test is built.
    target_compile_definitions(${name} PRIVATE WL_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
    gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
      PROPERTIES ENVIRONMENT "WL_BIN_DIR=${CMAKE_BINARY_DIR}/bin")
  endif()
endfunction()

# One of the two programs: main_<name>.cc over its layer. It starts without
# the dynamic loader's work: everything is linked in, as a position-
# independent executable (its addresses still randomised), where the
# toolchain and the image libraries' static forms can link one; sanitizer runtimes need the loader, so there only
# the C++ runtime is linked in.
include(CheckCXXSourceCompiles)
function(wl_program name layer)
  add_executable(${name} main_${name}.cc)
  target_link_libraries(${name} PRIVATE ${layer})
  if(NOT DEFINED WL_STATIC_PIE_IMAGES)
    # The image libraries' static forms and all they need must be there
    # (Debian ships libarchive's dependencies partly as shared objects only).
    execute_process(COMMAND pkg-config --static --libs libarchive OUTPUT_VARIABLE static_libs
                    OUTPUT_STRIP_TRAILING_WHITESPACE)
    separate_arguments(static_libs)
    set(CMAKE_REQUIRED_LINK_OPTIONS -static-pie)
    set(CMAKE_REQUIRED_LIBRARIES ${static_libs} -ldsk)
    check_cxx_source_compiles("
      #include <stddef.h>
      #include <archive.h>
      #include <libdsk.h>
      int main() { return archive_read_new() != nullptr && dsk_strerror(0) != nullptr; }"
      WL_STATIC_PIE_IMAGES)
    unset(CMAKE_REQUIRED_LINK_OPTIONS)
    unset(CMAKE_REQUIRED_LIBRARIES)
  endif()
  if(WL_STATIC_PIE_IMAGES AND NOT "${CMAKE_CXX_FLAGS} ${CMAKE_EXE_LINKER_FLAGS}" MATCHES "-fsanitize")
    target_link_options(${name} PRIVATE -static-pie)
  else()
    target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
