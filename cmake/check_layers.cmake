# Checks that the library's sources include only their own layer and the
# layers below it (ARCHITECTURE.md):
#   0 runtime      src/common (not rpc/ and coordinator/), src/include
#   1 transport    src/common/rpc
#   2 core         src/common/coordinator (not tesk_client/ and etcd/)
#   3 back ends    src/common/coordinator/tesk_client, .../etcd and
#                  client_factory.cc (the table that names them)
#   4 gateway      src/gateway
# Inside the transport, only its public headers (KX_RPC_PUBLIC below) face
# the other layers:
#   - a public transport header includes no other transport header;
#   - no file of another layer, header or source, includes a transport
#     header that is not public;
#   - nothing outside src/common/rpc/server includes the server half, which
#     is not part of the library (its own target, kx_rpc_server);
#   - its files form no include cycle (a header and its source counted as
#     one file).
# Includes of files that are not under src/ (generated schemas, other
# libraries) are not checked. Prints every include that breaks a rule and
# fails when there is one.
#   cmake -DKX_SOURCE_DIR=<checkout> -P check_layers.cmake
cmake_minimum_required(VERSION 3.25)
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

# The transport's public headers, in src/common/rpc.
set(KX_RPC_PUBLIC channel.h channel_options.h closure.h controller.h endpoint.h iobuf.h
    iobuf_protobuf.h rpc_errno.h stream.h)

# kx_rpc_part(<path relative to src/> <out var>): "public", "internal" or
# "server" for a file of the transport, else "".
function(kx_rpc_part path out)
  set(part "")
  if(path MATCHES "^common/rpc/server/")
    set(part server)
  elseif(path MATCHES "^common/rpc/([^/]+)$" AND CMAKE_MATCH_1 IN_LIST KX_RPC_PUBLIC)
    set(part public)
  elseif(path MATCHES "^common/rpc/")
    set(part internal)
  endif()
  set(${out} "${part}" PARENT_SCOPE)
endfunction()

file(GLOB_RECURSE files RELATIVE ${src} ${src}/*.h ${src}/*.cc)
set(upward "")
set(inward "")
foreach(file IN LISTS files)
  kx_layer(${file} from)
  list(GET from 0 from_rank)
  list(GET from 1 from_name)
  kx_rpc_part(${file} from_part)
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
    kx_rpc_part(${resolved} to_part)
    if(NOT from_part STREQUAL "" AND NOT to_part STREQUAL "")
      string(REGEX REPLACE "\\.(h|cc)$" "" from_unit ${file})
      string(REGEX REPLACE "\\.(h|cc)$" "" to_unit ${resolved})
      if(NOT from_unit STREQUAL to_unit)
        list(APPEND rpc_units ${from_unit} ${to_unit})
        list(APPEND "rpc_edges_${from_unit}" ${to_unit})
      endif()
    endif()
    if(to_part STREQUAL "server" AND NOT from_part STREQUAL "server")
      string(APPEND inward "  src/${file} includes src/${resolved} (the server half)\n")
    elseif(to_part STREQUAL "internal" AND from_part STREQUAL "public")
      string(APPEND inward
             "  src/${file} (a public transport header) includes src/${resolved} (internal)\n")
    elseif(to_part STREQUAL "internal" AND from_part STREQUAL "")
      if(file MATCHES "\\.h$")
        set(kind header)
      else()
        set(kind source)
      endif()
      string(APPEND inward
             "  src/${file} (a ${kind} of the ${from_name}) includes src/${resolved} (internal)\n")
    endif()
  endforeach()
endforeach()

# Cycles among the transport's files: files that include none of the files
# left, or that none of them includes, are taken away until none is; what
# remains lies on (or between) cycles.
list(REMOVE_DUPLICATES rpc_units)
set(remaining ${rpc_units})
set(progress TRUE)
while(remaining AND progress)
  set(progress FALSE)
  foreach(unit IN LISTS remaining)
    set(out FALSE)
    foreach(to IN LISTS "rpc_edges_${unit}")
      if(to IN_LIST remaining)
        set(out TRUE)
        break()
      endif()
    endforeach()
    set(in FALSE)
    foreach(from IN LISTS remaining)
      if(unit IN_LIST "rpc_edges_${from}")
        set(in TRUE)
        break()
      endif()
    endforeach()
    if(NOT out OR NOT in)
      list(REMOVE_ITEM remaining ${unit})
      set(progress TRUE)
    endif()
  endforeach()
endwhile()
if(remaining)
  list(JOIN remaining ", " cycle)
  string(APPEND inward "  an include cycle among src/{${cycle}}\n")
endif()

if(upward OR inward)
  set(report "")
  if(upward)
    string(APPEND report "Includes that point up a layer:\n${upward}"
           "A layer may include only itself and the layers below it (ARCHITECTURE.md).\n")
  endif()
  if(inward)
    string(REPLACE ";" ", " public "${KX_RPC_PUBLIC}")
    string(APPEND report "Includes that reach inside the transport:\n${inward}"
           "Public transport headers and other layers' files include only the public "
           "transport headers (${public}); nothing outside src/common/rpc/server reaches "
           "the server half; the transport's files form no include cycle.")
  endif()
  message(FATAL_ERROR "${report}")
endif()
list(LENGTH files count)
message(STATUS "${count} files, every include points down or sideways and the transport's "
               "inside stays inside")
