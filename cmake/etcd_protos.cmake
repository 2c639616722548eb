# C++ and gRPC code generated from etcd's published v3 API schemas, compiled
# into kx_kv itself so that every schema file registers when the library loads.
#
# The schemas are not kept in the repository: scripts/install-deps.sh unpacks
# Debian's golang-etcd-server-dev, golang-github-gogo-protobuf-dev and
# golang-github-gogo-googleapis-dev into .deps/etcd-api/root of its own
# checkout. KX_ETCD_API_DIR names that folder; a project that adds this one
# with add_subdirectory runs the added copy's scripts/install-deps.sh, or points
# KX_ETCD_API_DIR at a folder the script filled elsewhere. The import roots
# are the ones the files expect: go.etcd.io (imports read "etcd/..."), gogo's
# protobuf folder ("gogoproto/gogo.proto"), gogo's googleapis ("google/api/...")
# and /usr/include for google/protobuf/descriptor.proto, which must match the
# installed protobuf runtime.
#
# Users include the headers by their import names, as in
#   #include "etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#   #include "etcd/etcdserver/api/v3lock/v3lockpb/v3lock.grpc.pb.h"
# In the generated stubs the Async*Raw methods are private: call the public
# AsyncPut(ctx, req, cq) ... ->Finish(&resp, &status, tag) and
# AsyncWatch(ctx, cq, tag) forms.

set(KX_ETCD_API_DIR ${PROJECT_SOURCE_DIR}/.deps/etcd-api CACHE PATH
    "Folder into which scripts/install-deps.sh unpacked etcd's API schemas")
set(KX_ETCD_API_GO_ROOT ${KX_ETCD_API_DIR}/root/usr/share/gocode/src)
set(KX_ETCD_PROTO_ROOT ${PROJECT_BINARY_DIR}/etcd_protos)

if(NOT EXISTS ${KX_ETCD_API_GO_ROOT}/go.etcd.io/etcd/etcdserver/etcdserverpb/rpc.proto)
  message(FATAL_ERROR "etcd's API schemas are missing under ${KX_ETCD_API_DIR}: run "
                      "${PROJECT_SOURCE_DIR}/scripts/install-deps.sh, which unpacks them "
                      "there, or set KX_ETCD_API_DIR to a folder it filled")
endif()

find_program(KX_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# Import path -> folder under KX_ETCD_API_GO_ROOT that holds it.
set(kx_etcd_import_roots
  ${KX_ETCD_API_GO_ROOT}/go.etcd.io
  ${KX_ETCD_API_GO_ROOT}/github.com/gogo/protobuf
  ${KX_ETCD_API_GO_ROOT}/github.com/gogo/googleapis)

# Schemas with services get gRPC stubs as well; the others only messages.
set(kx_etcd_service_protos
  etcd/etcdserver/etcdserverpb/rpc.proto
  etcd/etcdserver/api/v3lock/v3lockpb/v3lock.proto
  etcd/etcdserver/api/v3election/v3electionpb/v3election.proto)
set(kx_etcd_message_protos
  etcd/mvcc/mvccpb/kv.proto
  etcd/auth/authpb/auth.proto
  gogoproto/gogo.proto
  google/api/annotations.proto
  google/api/http.proto)

# The first import root that holds `rel`.
function(kx_etcd_proto_source rel out)
  foreach(root IN LISTS kx_etcd_import_roots)
    if(EXISTS ${root}/${rel})
      set(${out} ${root}/${rel} PARENT_SCOPE)
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "etcd API schema ${rel} not found under ${KX_ETCD_API_GO_ROOT}")
endfunction()

set(kx_etcd_proto_inputs)
set(kx_etcd_proto_outputs)
foreach(rel IN LISTS kx_etcd_service_protos kx_etcd_message_protos)
  kx_etcd_proto_source(${rel} src)
  list(APPEND kx_etcd_proto_inputs ${src})
  string(REGEX REPLACE "\\.proto$" "" base ${rel})
  list(APPEND kx_etcd_proto_outputs ${KX_ETCD_PROTO_ROOT}/${base}.pb.cc ${KX_ETCD_PROTO_ROOT}/${base}.pb.h)
endforeach()
foreach(rel IN LISTS kx_etcd_service_protos)
  string(REGEX REPLACE "\\.proto$" "" base ${rel})
  list(APPEND kx_etcd_proto_outputs
       ${KX_ETCD_PROTO_ROOT}/${base}.grpc.pb.cc ${KX_ETCD_PROTO_ROOT}/${base}.grpc.pb.h)
endforeach()

set(kx_etcd_include_args -I /usr/include)
foreach(root IN LISTS kx_etcd_import_roots)
  list(APPEND kx_etcd_include_args -I ${root})
endforeach()

add_custom_command(
  OUTPUT ${kx_etcd_proto_outputs}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KX_ETCD_PROTO_ROOT}
  COMMAND protobuf::protoc ${kx_etcd_include_args} --cpp_out=${KX_ETCD_PROTO_ROOT}
          ${kx_etcd_service_protos} ${kx_etcd_message_protos}
  COMMAND protobuf::protoc ${kx_etcd_include_args} --grpc_out=${KX_ETCD_PROTO_ROOT}
          --plugin=protoc-gen-grpc=${KX_GRPC_CPP_PLUGIN} ${kx_etcd_service_protos}
  DEPENDS ${kx_etcd_proto_inputs} protobuf::protoc ${KX_GRPC_CPP_PLUGIN}
  COMMENT "Generating C++ and gRPC code from etcd's API schemas"
  VERBATIM)

add_library(kx_etcd_protos OBJECT ${kx_etcd_proto_outputs})
target_include_directories(kx_etcd_protos PUBLIC ${KX_ETCD_PROTO_ROOT})
target_link_libraries(kx_etcd_protos PUBLIC protobuf::libprotobuf gRPC::grpc++)

target_sources(kx_kv PRIVATE $<TARGET_OBJECTS:kx_etcd_protos>)
add_dependencies(kx_kv kx_etcd_protos)
kx_internal_include_directories(${KX_ETCD_PROTO_ROOT})
