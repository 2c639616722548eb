# The headers that `cmake --install` puts under include/kx_kv: the public API
# headers named below and every header they include, found by following their
# `#include "..."` lines. A header that a public one includes is public
# whatever its folder (common/rpc/iobuf.h comes in through watch_event.h), and
# a back end's internals stay out as long as no public header includes them.
#
# Generated schema headers are followed through their .proto files: a public
# header that includes "common/tesk_proto/tesk_kv.pb.h" brings that header and
# the headers of the schemas tesk_kv.proto imports. Such headers must be
# included by their folder path, as the installed tree has no other include
# folder; they make protobuf a dependency of the package.

# Public API headers, by include name (relative to src/ or src/include/):
# the coordinator interfaces, records, futures and operations (the back ends'
# folders below them are not listed: their headers are installed only when a
# public header includes them), the logging statements, the gateway functions,
# the exported error lookups, the configuration reader, and the schema of the
# volume metadata record that Kx_GetMetaByVolume hands out (blkmetapb's
# ImageMeta), so that a gateway can decode it.
set(KX_PUBLIC_HEADER_GLOBS
  common/coordinator/*.h
  common/coordinator/future/*.h
  common/coordinator/op/*.h
  tesk_log/*.h)
set(KX_PUBLIC_HEADERS
  gateway/kx_teskdb.h
  common/error_code.h
  common/configs.h
  blk/proto/blk_meta.pb.h)

# kx_register_generated_header(<include name> <generated file> <proto file>)
# Records where the header that "#include <include name>" finds is generated,
# and its schema, whose imports name the headers it includes.
function(kx_register_generated_header include_name generated proto)
  set_property(GLOBAL APPEND PROPERTY KX_GENERATED_HEADER_NAMES ${include_name})
  set_property(GLOBAL PROPERTY KX_GENERATED_HEADER_FILE_${include_name} ${generated})
  set_property(GLOBAL PROPERTY KX_GENERATED_HEADER_PROTO_${include_name} ${proto})
endfunction()

# The include names that `file`, found under `root`, includes with quotes: a
# name found beside the file is made relative to `root`.
function(kx_quoted_includes root file out)
  file(STRINGS ${file} lines REGEX "^[ \t]*#[ \t]*include[ \t]+\"")
  get_filename_component(dir ${file} DIRECTORY)
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]+\"([^\"]+)\".*" "\\1" name "${line}")
    if(EXISTS ${dir}/${name})
      file(RELATIVE_PATH name ${root} ${dir}/${name})
    endif()
    list(APPEND names ${name})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# The include names of the generated headers of the schemas that `proto`
# imports: each import is looked up beside the schema, then under src/.
function(kx_proto_import_headers proto out)
  file(STRINGS ${proto} lines REGEX "^[ \t]*import[ \t]")
  get_filename_component(proto_dir ${proto} DIRECTORY)
  set(names)
  foreach(line IN LISTS lines)
    string(REGEX REPLACE "^[ \t]*import[ \t]+(public[ \t]+)?\"([^\"]+)\\.proto\".*" "\\2" imported "${line}")
    if(EXISTS ${proto_dir}/${imported}.proto)
      file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${proto_dir}/${imported}.proto)
    elseif(EXISTS ${PROJECT_SOURCE_DIR}/src/${imported}.proto)
      set(rel ${imported}.proto)
    else()
      message(FATAL_ERROR "${proto} imports ${imported}.proto, which is not a schema under src/")
    endif()
    string(REGEX REPLACE "\\.proto$" ".pb.h" header ${rel})
    list(APPEND names ${header})
  endforeach()
  set(${out} ${names} PARENT_SCOPE)
endfunction()

# kx_install_public_headers(<target> <destination>)
# Installs the public headers and everything they include under
# <destination>, keeping their include names. Adds protobuf to the target's
# public link libraries when a generated header is among them, and sets
# KX_PUBLIC_NEEDS_PROTOBUF in the caller's scope.
function(kx_install_public_headers target destination)
  set(src ${PROJECT_SOURCE_DIR}/src)
  set(pending ${KX_PUBLIC_HEADERS})
  foreach(pattern IN LISTS KX_PUBLIC_HEADER_GLOBS)
    foreach(root ${src} ${src}/include)
      file(GLOB matches RELATIVE ${root} CONFIGURE_DEPENDS ${root}/${pattern})
      list(APPEND pending ${matches})
    endforeach()
  endforeach()
  get_property(generated_names GLOBAL PROPERTY KX_GENERATED_HEADER_NAMES)

  set(done)
  set(needs_protobuf OFF)
  while(pending)
    list(POP_FRONT pending name)
    if(name IN_LIST done)
      continue()
    endif()
    list(APPEND done ${name})
    if(EXISTS ${src}/${name})
      set(file ${src}/${name})
      kx_quoted_includes(${src} ${file} includes)
    elseif(EXISTS ${src}/include/${name})
      set(file ${src}/include/${name})
      kx_quoted_includes(${src}/include ${file} includes)
    elseif(name IN_LIST generated_names)
      get_property(file GLOBAL PROPERTY KX_GENERATED_HEADER_FILE_${name})
      get_property(proto GLOBAL PROPERTY KX_GENERATED_HEADER_PROTO_${name})
      kx_proto_import_headers(${proto} includes)
      # Build-tree users find it under its generation root.
      string(LENGTH ${file} file_length)
      string(LENGTH ${name} name_length)
      math(EXPR root_length "${file_length} - ${name_length} - 1")
      string(SUBSTRING ${file} 0 ${root_length} generated_root)
      target_include_directories(${target} PUBLIC $<BUILD_INTERFACE:${generated_root}>)
      set(needs_protobuf ON)
    else()
      message(FATAL_ERROR "A public header includes \"${name}\", which is neither under src/ "
                          "nor a generated schema header included by its folder path")
    endif()
    get_filename_component(dir ${name} DIRECTORY)
    install(FILES ${file} DESTINATION ${destination}/${dir})
    list(APPEND pending ${includes})
  endwhile()

  if(needs_protobuf)
    target_link_libraries(${target} PUBLIC protobuf::libprotobuf)
  endif()
  set(KX_PUBLIC_NEEDS_PROTOBUF ${needs_protobuf} PARENT_SCOPE)
endfunction()
