# Checks that the library's sources include only their own layer and the
# layers below it (ARCHITECTURE.md):
#   0 runtime      src/common (not rpc/ and coordinator/), src/include
#   1 transport    src/common/rpc
#   2 core         src/common/coordinator (not tesk_client/ and etcd/)
#   3 back ends    src/common/coordinator/tesk_client, .../etcd and
#                  client_factory.cc (the table that names them)
#   4 gateway      src/gateway
# Includes of files that are not under src/ (generated schemas, other
# libraries) are not checked. Prints every upward include and fails when
# there is one.
#   cmake -DKX_SOURCE_DIR=<checkout> -P check_layers.cmake
if(NOT KX_SOURCE_DIR)
  message(FATAL_ERROR "usage: cmake -DKX_SOURCE_DIR=<checkout> -P check_layers.cmake")
endif()
set(src ${KX_SOURCE_DIR}/src)

# kx_layer(<path relative to src/> <out var>): the layer's number and name.
function(kx_layer path out)
  if(path MATCHES "^gateway/")
    set(layer "4;gateway")
  elseif(path MATCHES "^common/coordinator/(tesk_client|etcd)/" OR
         path STREQUAL "common/coordinator/client_factory.cc")
    set(layer "3;back end")
  elseif(path MATCHES "^common/coordinator/")
    set(layer "2;coordinator core")
  elseif(path MATCHES "^common/rpc/")
    set(layer "1;transport")
  else()
    set(layer "0;runtime")
  endif()
  set(${out} "${layer}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${src} ${src}/*.h ${src}/*.cc)
set(upward "")
foreach(file IN LISTS files)
  kx_layer(${file} from)
  list(GET from 0 from_rank)
  list(GET from 1 from_name)
  get_filename_component(dir ${file} DIRECTORY)
  file(STRINGS ${src}/${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"[^\"]+\"")
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" target "${line}")
    set(resolved "")
    foreach(candidate ${target} ${dir}/${target} include/${target})
      cmake_path(NORMAL_PATH candidate)
      if(EXISTS ${src}/${candidate} AND NOT IS_DIRECTORY ${src}/${candidate})
        set(resolved ${candidate})
        break()
      endif()
    endforeach()
    if(resolved STREQUAL "")
      continue()
    endif()
    kx_layer(${resolved} to)
    list(GET to 0 to_rank)
    list(GET to 1 to_name)
    if(to_rank GREATER from_rank)
      string(APPEND upward "  src/${file} (${from_name}) includes src/${resolved} (${to_name})\n")
    endif()
  endforeach()
endforeach()

if(upward)
  message(FATAL_ERROR "Includes that point up a layer:\n${upward}"
          "A layer may include only itself and the layers below it (ARCHITECTURE.md).")
endif()
list(LENGTH files count)
message(STATUS "${count} files, every include points down or sideways")
