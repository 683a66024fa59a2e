# Helpers shared by the folder CMake files: a library, a test program per test folder and a
# program per tool folder, each from the sources its CMake file lists.

# The headers nearly every file of the product parses (the JSON library alone takes about a
# third of a typical file's build). Each library precompiles them once, with its own flags, so
# that a build on few cores stays short; QUORVAS_PCH=OFF builds without, which also checks that
# every file includes what it uses. Test programs have a few files each, too few to win back the
# cost of their own precompiled headers.
set(QUORVAS_PCH_HEADERS <algorithm> <atomic> <chrono> <cstdint> <filesystem> <functional> <map>
    <memory> <mutex> <optional> <string> <vector> <nlohmann/json.hpp>)

# Test code is built without optimisation: the code under test keeps the build's own flags, and
# the tests themselves mostly wait on processes and sockets, so optimising them buys nothing and
# costs about a third of their build time.
function(quorvas_test_code target)
  target_compile_options(${target} PRIVATE -O0)
endfunction()

# quorvas_library(<name> <source dir> [<include root>] SOURCES <files relative to the source dir>):
# the include root defaults to the source dir.
function(quorvas_library name dir)
  cmake_parse_arguments(L "" "" "SOURCES" ${ARGN})
  list(TRANSFORM L_SOURCES PREPEND ${dir}/)
  add_library(${name} STATIC ${L_SOURCES})
  if(QUORVAS_PCH)
    target_precompile_headers(${name} PRIVATE ${QUORVAS_PCH_HEADERS})
  endif()
  set(_include_root ${dir})
  if(L_UNPARSED_ARGUMENTS)
    list(GET L_UNPARSED_ARGUMENTS 0 _include_root)
  endif()
  target_include_directories(${name} PUBLIC ${_include_root})
endfunction()

# quorvas_test_folder(<folder under tests/> LABEL <label> [LOCK <resource>] LIBS <libs...>
#                     SOURCES <files relative to tests/>)
# Tests of folders with the same LOCK never run at the same time.
function(quorvas_test_folder dir)
  cmake_parse_arguments(T "" "LABEL;LOCK" "LIBS;SOURCES" ${ARGN})
  string(REPLACE "/" "_" _name "test_${dir}")
  add_executable(${_name} ${T_SOURCES})
  quorvas_test_code(${_name})
  # Tests run the real programs (the installer and the tools): build them first.
  get_property(_tools GLOBAL PROPERTY QUORVAS_TOOLS)
  add_dependencies(${_name} QuorvasInstaller ${_tools})
  target_link_libraries(${_name} PRIVATE ${T_LIBS} quorvas_testsupport GTest::gtest GTest::gmock)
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

# quorvas_tool(<folder under tools/> LIBS <libs...> SOURCES <files relative to tools/>)
function(quorvas_tool dir)
  cmake_parse_arguments(T "" "" "LIBS;SOURCES" ${ARGN})
  add_executable(${dir} ${T_SOURCES})
  target_link_libraries(${dir} PRIVATE ${T_LIBS})
  set_property(GLOBAL APPEND PROPERTY QUORVAS_TOOLS ${dir})
endfunction()
