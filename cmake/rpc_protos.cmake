# Wire metas of the RPC transport (src/common/rpc/proto/*.proto), generated
# into the build tree and compiled into libkx_kv.so itself.
set(KX_RPC_PROTO_ROOT ${PROJECT_SOURCE_DIR}/src)
set(KX_RPC_GEN_DIR ${PROJECT_BINARY_DIR}/gen/rpc)
file(GLOB KX_RPC_PROTOS CONFIGURE_DEPENDS ${KX_RPC_PROTO_ROOT}/common/rpc/proto/*.proto)
foreach(proto IN LISTS KX_RPC_PROTOS)
  file(RELATIVE_PATH rel ${KX_RPC_PROTO_ROOT} ${proto})
  string(REGEX REPLACE "\\.proto$" "" base ${rel})
  set(out_cc ${KX_RPC_GEN_DIR}/${base}.pb.cc)
  set(out_h ${KX_RPC_GEN_DIR}/${base}.pb.h)
  add_custom_command(
    OUTPUT ${out_cc} ${out_h}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${KX_RPC_GEN_DIR}
    COMMAND protobuf::protoc --cpp_out=${KX_RPC_GEN_DIR} -I ${KX_RPC_PROTO_ROOT} ${rel}
    WORKING_DIRECTORY ${KX_RPC_PROTO_ROOT}
    DEPENDS ${proto} protobuf::protoc
    COMMENT "protoc ${rel}")
  target_sources(kx_kv PRIVATE ${out_cc} ${out_h})
  # Options of its own: it skips the library's precompiled header, built with
  # the library's.
  set_source_files_properties(${out_cc} PROPERTIES COMPILE_OPTIONS "${KX_GENERATED_CODE_OPTIONS}"
                                                   SKIP_PRECOMPILE_HEADERS ON)
  kx_register_generated_header(${base}.pb.h ${out_h} ${proto})
endforeach()
kx_internal_include_directories(${KX_RPC_GEN_DIR})
