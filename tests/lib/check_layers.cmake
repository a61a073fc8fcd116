# Layering of the runtime library, checked over its sources:
#   cmake -DLIB_DIR=<tree>/lib -DLAYERS="path;debug;system;..." -P check_layers.cmake
# LAYERS lists the module folders lowest first. A file may include from its
# own folder and from folders listed before it, never from a later one, and
# never a header of the programs (engine/, webs/, ...): the library knows
# nothing of them. Every folder of lib/ has to be in the list.
cmake_minimum_required(VERSION 3.22)

if(NOT LIB_DIR OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DLIB_DIR=... -DLAYERS=a;b;c -P check_layers.cmake")
endif()

set(problems "")

file(GLOB entries LIST_DIRECTORIES true RELATIVE ${LIB_DIR} ${LIB_DIR}/*)
foreach(entry ${entries})
  if(IS_DIRECTORY ${LIB_DIR}/${entry})
    list(FIND LAYERS ${entry} known)
    if(known EQUAL -1)
      string(APPEND problems "lib/${entry}/ has no place in the layer list\n")
    endif()
  endif()
endforeach()

list(LENGTH LAYERS count)
math(EXPR last "${count} - 1")
foreach(rank RANGE ${last})
  list(GET LAYERS ${rank} layer)
  file(GLOB sources ${LIB_DIR}/${layer}/*.h ${LIB_DIR}/${layer}/*.cpp)
  foreach(source ${sources})
    file(RELATIVE_PATH name ${LIB_DIR}/.. ${source})
    file(STRINGS ${source} lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]*)\".*" "\\1" header "${line}")
      if(header MATCHES "^([^/]+)/")
        set(folder ${CMAKE_MATCH_1})
        list(FIND LAYERS ${folder} used)
        if(used EQUAL -1)
          string(APPEND problems "${name}: includes \"${header}\", which is not the library's\n")
        elseif(used GREATER rank)
          string(APPEND problems "${name}: includes \"${header}\" from a higher layer\n")
        endif()
      elseif(NOT EXISTS ${LIB_DIR}/${layer}/${header})
        string(APPEND problems "${name}: includes \"${header}\", which is not beside it\n")
      endif()
    endforeach()
  endforeach()
endforeach()

if(problems)
  message(FATAL_ERROR "runtime library layering:\n${problems}")
endif()
message(STATUS "runtime library layering: ${LAYERS}, lowest first")
