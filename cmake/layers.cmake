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

# One of the two programs: main_<name>.cc over its layer, with the C++
# runtime linked in. The image libraries are not linked: their shared
# objects are loaded when a medium first needs one (platform/CMakeLists.txt).
function(wl_program name layer)
  add_executable(${name} main_${name}.cc)
  target_link_libraries(${name} PRIVATE ${layer})
  target_link_options(${name} PRIVATE -static-libstdc++ -static-libgcc)
endfunction()
