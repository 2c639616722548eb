# C++ code generated from the native wire schemas (the index-server services,
# the block-volume records and the key-value master), compiled into kx_kv
# itself so that every schema file registers when the library loads.
#
# Each file is compiled with its own folder as the only import path, so it
# registers under its bare name ("tesk_kv.proto") and its imports name other
# files the same way. Only generic services are generated: the gRPC plugin is
# never run on these files.
#
# Users include the headers by their source folder, as in
#   #include "common/tesk_proto/service_rpc.pb.h"
#   #include "kv/kvmaster/proto/slotmasterrpc.pb.h"
# (the bare names, "service_rpc.pb.h", work as well).

set(KX_NATIVE_PROTO_ROOT ${PROJECT_BINARY_DIR}/native_protos)

# The generated code checks at load that the runtime is of its own release.
execute_process(COMMAND ${Protobuf_PROTOC_EXECUTABLE} --version
                OUTPUT_VARIABLE kx_protoc_version OUTPUT_STRIP_TRAILING_WHITESPACE)
string(REGEX REPLACE "^libprotoc " "" kx_protoc_version "${kx_protoc_version}")
if(NOT kx_protoc_version VERSION_EQUAL Protobuf_VERSION)
  message(FATAL_ERROR "protoc ${kx_protoc_version} does not match the protobuf runtime ${Protobuf_VERSION}")
endif()

# kx_native_proto(<folder under src/> <name> OUT <list> [IMPORTS <proto>...])
# Generates <name>.pb.cc/.pb.h into the same folder under KX_NATIVE_PROTO_ROOT
# and appends both to the list variable named by OUT.
function(kx_native_proto folder name)
  cmake_parse_arguments(arg "" "OUT" "IMPORTS" ${ARGN})
  set(src_dir ${PROJECT_SOURCE_DIR}/src/${folder})
  set(out_dir ${KX_NATIVE_PROTO_ROOT}/${folder})
  set(deps ${src_dir}/${name}.proto)
  foreach(imp IN LISTS arg_IMPORTS)
    list(APPEND deps ${src_dir}/${imp})
  endforeach()
  add_custom_command(
    OUTPUT ${out_dir}/${name}.pb.cc ${out_dir}/${name}.pb.h
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND ${Protobuf_PROTOC_EXECUTABLE} --cpp_out=${out_dir} -I ${src_dir} ${src_dir}/${name}.proto
    DEPENDS ${deps} ${Protobuf_PROTOC_EXECUTABLE}
    COMMENT "Generating C++ from ${name}.proto"
    VERBATIM)
  kx_register_generated_header(${folder}/${name}.pb.h ${out_dir}/${name}.pb.h ${src_dir}/${name}.proto)
  set(${arg_OUT} ${${arg_OUT}} ${out_dir}/${name}.pb.cc ${out_dir}/${name}.pb.h PARENT_SCOPE)
endfunction()

# The three teskrpcpb files share one folder: their generated headers include
# each other by bare name.
kx_native_proto(common/tesk_proto tesk_kv OUT kx_native_proto_srcs)
kx_native_proto(common/tesk_proto tesk_lock OUT kx_native_proto_srcs IMPORTS tesk_kv.proto)
kx_native_proto(common/tesk_proto service_rpc OUT kx_native_proto_srcs
                IMPORTS tesk_kv.proto tesk_lock.proto)
kx_native_proto(kv/indexserver/proto indexserverrpc OUT kx_native_proto_srcs)
kx_native_proto(blk/proto blk_meta OUT kx_native_proto_srcs)
# The key-value master schema is large: its own target, so that a change to it
# rebuilds nothing else and its header is included only where it is needed.
kx_native_proto(kv/kvmaster/proto slotmasterrpc OUT kx_slotmaster_proto_srcs)

add_library(kx_native_protos OBJECT ${kx_native_proto_srcs})
add_library(kx_slotmaster_proto OBJECT ${kx_slotmaster_proto_srcs})
foreach(tgt kx_native_protos kx_slotmaster_proto)
  target_link_libraries(${tgt} PUBLIC protobuf::libprotobuf)
  target_compile_options(${tgt} PRIVATE ${KX_GENERATED_CODE_OPTIONS})
endforeach()

target_sources(kx_kv PRIVATE $<TARGET_OBJECTS:kx_native_protos> $<TARGET_OBJECTS:kx_slotmaster_proto>)
add_dependencies(kx_kv kx_native_protos kx_slotmaster_proto)
kx_internal_include_directories(
  ${KX_NATIVE_PROTO_ROOT}
  ${KX_NATIVE_PROTO_ROOT}/common/tesk_proto
  ${KX_NATIVE_PROTO_ROOT}/kv/indexserver/proto
  ${KX_NATIVE_PROTO_ROOT}/blk/proto
  ${KX_NATIVE_PROTO_ROOT}/kv/kvmaster/proto)
