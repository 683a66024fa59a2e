# Packs the skin archive at build time: every window description (*.xml) and image (img/*.png,
# img/*.jpg) of SKIN_DIR, in name order, into the ZIP file OUT, and writes DEPFILE naming each
# packed file, so that the build repacks when one of them changes. The folders themselves are
# inputs of the rule too, so that a file added or removed also repacks, without a check of the
# folders at every build.
#   cmake -DSKIN_DIR=<dir> -DOUT=<zip> -DDEPFILE=<file> -P pack_skin.cmake
foreach(_var SKIN_DIR OUT DEPFILE)
  if(NOT DEFINED ${_var})
    message(FATAL_ERROR "pack_skin.cmake: ${_var} is not set")
  endif()
endforeach()
file(GLOB _files LIST_DIRECTORIES false RELATIVE ${SKIN_DIR}
     ${SKIN_DIR}/*.xml ${SKIN_DIR}/img/*.png ${SKIN_DIR}/img/*.jpg)
list(SORT _files)
file(REMOVE ${OUT})
execute_process(COMMAND ${CMAKE_COMMAND} -E tar cf ${OUT} --format=zip --mtime=2000-01-01 -- ${_files}
                WORKING_DIRECTORY ${SKIN_DIR} RESULT_VARIABLE _result)
if(NOT _result EQUAL 0)
  file(REMOVE ${OUT})
  message(FATAL_ERROR "pack_skin.cmake: packing ${OUT} failed: ${_result}")
endif()
# A path in the depfile is written as the build tool reads it back: a space, "#" and "$" escaped,
# in the target as in each packed file (an unescaped space in a checkout's path split the target in
# two, so that the archive, and everything linked with it, was made again at every build).
function(_depfile_path path out)
  string(REPLACE "$" "$$" path "${path}")
  string(REPLACE "#" "\\#" path "${path}")
  string(REPLACE " " "\\ " path "${path}")
  set(${out} "${path}" PARENT_SCOPE)
endfunction()
_depfile_path("${OUT}" _target)
set(_deps "${_target}:")
foreach(_file IN LISTS _files)
  _depfile_path("${SKIN_DIR}/${_file}" _escaped)
  string(APPEND _deps " \\\n  ${_escaped}")
endforeach()
file(WRITE ${DEPFILE} "${_deps}\n")
