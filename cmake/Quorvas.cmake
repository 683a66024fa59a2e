# Helpers shared by the folder CMake files: every library takes the .cpp files of its folder tree,
# every test folder becomes one GoogleTest program, every tool folder one program.

# quorvas_library(<name> <source dir> [<include root>]): the include root defaults to the source dir.
function(quorvas_library name dir)
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${dir}/*.cpp ${dir}/*.c)
  list(FILTER _srcs EXCLUDE REGEX "/main\\.cpp$")
  if(NOT _srcs)
    set(_stub ${CMAKE_CURRENT_BINARY_DIR}/${name}_empty.cpp)
    file(WRITE ${_stub} "")
    set(_srcs ${_stub})
  endif()
  add_library(${name} STATIC ${_srcs})
  set(_include_root ${dir})
  if(ARGC GREATER 2)
    set(_include_root ${ARGV2})
  endif()
  target_include_directories(${name} PUBLIC ${_include_root})
endfunction()

# quorvas_test_folder(<folder under tests/> LABEL <label> [LOCK <resource>] LIBS <libs...>)
# Tests of folders with the same LOCK never run at the same time.
function(quorvas_test_folder dir)
  cmake_parse_arguments(T "" "LABEL;LOCK" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  string(REPLACE "/" "_" _name "test_${dir}")
  add_executable(${_name} ${_srcs})
  target_include_directories(${_name} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR})
  # Tests run the real programs (the installer and the tools): build them first.
  get_property(_tools GLOBAL PROPERTY QUORVAS_TOOLS)
  add_dependencies(${_name} QuorvasInstaller ${_tools})
  target_link_libraries(${_name} PRIVATE ${T_LIBS} quorvas_testsupport GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${_name} PRIVATE QUORVAS_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
                             QUORVAS_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  # Suites named "...Child" hold the bodies that tests run in child processes of their own program;
  # they are not tests of their own.
  set(_lock)
  if(T_LOCK)
    set(_lock RESOURCE_LOCK ${T_LOCK})
  endif()
  gtest_discover_tests(${_name} DISCOVERY_TIMEOUT 60 TEST_FILTER "-*Child.*"
                       PROPERTIES LABELS ${T_LABEL} TIMEOUT 300 ${_lock})
endfunction()

function(quorvas_tool dir)
  cmake_parse_arguments(T "" "" "LIBS" ${ARGN})
  file(GLOB_RECURSE _srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/*.cpp)
  if(NOT _srcs)
    return()
  endif()
  add_executable(${dir} ${_srcs})
  target_link_libraries(${dir} PRIVATE ${T_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUORVAS_TOOLS ${dir})
endfunction()
