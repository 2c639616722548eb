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
# The library compiles copies of the schemas with names of its own, so that it
# loads into a process that carries etcd's generated code as well (a gateway
# with an etcd client of its own): protobuf's descriptor pool is one per
# process and ends the process at the second file, symbol or extension of a
# name. Each copy, made when CMake configures the build:
#   - is the file "kx_etcd/..." for "etcd/..." (and imports the other copies);
#   - has its package under plimb.tesk: etcdserverpb becomes
#     plimb.tesk.etcdserverpb, C++ namespace plimb::tesk::etcdserverpb, which
#     code inside plimb::tesk names as etcd's own code names its classes
#     (etcdserverpb::RangeRequest, mvccpb::KeyValue);
#   - leaves out the gogoproto and google.api options, which only etcd's Go
#     and HTTP-gateway generators read, and their imports, so that gogo.proto,
#     annotations.proto and http.proto are neither compiled nor registered.
# Messages, fields and services are etcd's, number for number, so the bytes on
# the wire are etcd's. gRPC names a method by its service's package, so the
# generated stubs and services get etcd's method paths back
# (cmake/etcd_method_paths.cmake): "/etcdserverpb.KV/Range", not
# "/plimb.tesk.etcdserverpb.KV/Range".
#
# Users include the headers by the copies' names, as in
#   #include "kx_etcd/etcdserver/etcdserverpb/rpc.grpc.pb.h"
#   #include "kx_etcd/etcdserver/api/v3lock/v3lockpb/v3lock.grpc.pb.h"
# In the generated stubs the Async*Raw methods are private: call the public
# AsyncPut(ctx, req, cq) ... ->Finish(&resp, &status, tag) and
# AsyncWatch(ctx, cq, tag) forms.

set(KX_ETCD_API_DIR ${PROJECT_SOURCE_DIR}/.deps/etcd-api CACHE PATH
    "Folder into which scripts/install-deps.sh unpacked etcd's API schemas")
set(KX_ETCD_API_GO_ROOT ${KX_ETCD_API_DIR}/root/usr/share/gocode/src)

if(NOT EXISTS ${KX_ETCD_API_GO_ROOT}/go.etcd.io/etcd/etcdserver/etcdserverpb/rpc.proto)
  message(FATAL_ERROR "etcd's API schemas are missing under ${KX_ETCD_API_DIR}: run "
                      "${PROJECT_SOURCE_DIR}/scripts/install-deps.sh, which unpacks them "
                      "there, or set KX_ETCD_API_DIR to a folder it filled")
endif()

find_program(KX_GRPC_CPP_PLUGIN grpc_cpp_plugin REQUIRED)

# etcd's schema files by their import names, and the folders that hold them.
set(KX_ETCD_API_ROOTS
  ${KX_ETCD_API_GO_ROOT}/go.etcd.io
  ${KX_ETCD_API_GO_ROOT}/github.com/gogo/protobuf
  ${KX_ETCD_API_GO_ROOT}/github.com/gogo/googleapis)
# Schemas with services (code and gRPC stubs), schemas of messages only, and
# the schemas of the options that only annotate the others.
set(KX_ETCD_API_SERVICES
  etcd/etcdserver/etcdserverpb/rpc.proto
  etcd/etcdserver/api/v3lock/v3lockpb/v3lock.proto
  etcd/etcdserver/api/v3election/v3electionpb/v3election.proto)
set(KX_ETCD_API_MESSAGES
  etcd/mvcc/mvccpb/kv.proto
  etcd/auth/authpb/auth.proto)
set(KX_ETCD_API_ANNOTATIONS
  gogoproto/gogo.proto
  google/api/annotations.proto
  google/api/http.proto)

# The package under which the library's copies live, and their folder.
set(KX_ETCD_PACKAGE_PREFIX plimb.tesk)
set(KX_ETCD_PROTO_ROOT ${PROJECT_BINARY_DIR}/gen/etcd)

# kx_etcd_protoc(<out dir> <sources var> ROOTS <folder>... SERVICES <schema>...
#                MESSAGES <schema>... [DEPENDS <file>...] [THEN <command args>...])
# Generates C++ code for the schemas (import names, found under the ROOTS)
# and gRPC code for the SERVICES into <out dir>, then runs THEN (a further
# "COMMAND ..." of the same step), and sets <sources var> to the generated
# files; DEPENDS are further files the step reads. google/protobuf/*.proto
# come from /usr/include.
function(kx_etcd_protoc out_dir sources_var)
  cmake_parse_arguments(arg "" "" "ROOTS;SERVICES;MESSAGES;DEPENDS;THEN" ${ARGN})
  set(inputs)
  set(outputs)
  foreach(rel IN LISTS arg_SERVICES arg_MESSAGES)
    set(src "")
    foreach(root IN LISTS arg_ROOTS)
      if(NOT src AND EXISTS ${root}/${rel})
        set(src ${root}/${rel})
      endif()
    endforeach()
    if(NOT src)
      message(FATAL_ERROR "etcd API schema ${rel} not found under ${arg_ROOTS}")
    endif()
    list(APPEND inputs ${src})
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    list(APPEND outputs ${out_dir}/${base}.pb.cc ${out_dir}/${base}.pb.h)
  endforeach()
  foreach(rel IN LISTS arg_SERVICES)
    string(REGEX REPLACE "\\.proto$" "" base ${rel})
    list(APPEND outputs ${out_dir}/${base}.grpc.pb.cc ${out_dir}/${base}.grpc.pb.h)
  endforeach()
  set(includes -I /usr/include)
  foreach(root IN LISTS arg_ROOTS)
    list(APPEND includes -I ${root})
  endforeach()
  add_custom_command(
    OUTPUT ${outputs}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${out_dir}
    COMMAND protobuf::protoc ${includes} --cpp_out=${out_dir} ${arg_SERVICES} ${arg_MESSAGES}
    COMMAND protobuf::protoc ${includes} --grpc_out=${out_dir}
            --plugin=protoc-gen-grpc=${KX_GRPC_CPP_PLUGIN} ${arg_SERVICES}
    ${arg_THEN}
    DEPENDS ${inputs} ${arg_DEPENDS} protobuf::protoc ${KX_GRPC_CPP_PLUGIN}
    COMMENT "Generating C++ and gRPC code from ${arg_SERVICES} and the schemas they import"
    VERBATIM)
  set(${sources_var} ${outputs} PARENT_SCOPE)
endfunction()

# Writes the library's copy of etcd's schema `rel` ("etcd/mvcc/mvccpb/kv.proto"
# -> KX_ETCD_PROTO_ROOT/kx_etcd/mvcc/mvccpb/kv.proto, package mvccpb ->
# plimb.tesk.mvccpb) and sets `out_rel` to its import name. A copy whose text
# is unchanged is not rewritten, so reconfiguring regenerates nothing.
function(kx_etcd_schema_copy rel out_rel)
  set(src ${KX_ETCD_API_GO_ROOT}/go.etcd.io/${rel})
  file(READ ${src} text)
  # References between the files ("mvccpb.KeyValue") then resolve to the
  # copies as they stand: protobuf looks names up from the inner package out.
  string(REGEX REPLACE "\npackage ([A-Za-z0-9_]+);" "\npackage ${KX_ETCD_PACKAGE_PREFIX}.\\1;"
         text "${text}")
  string(REPLACE "\nimport \"etcd/" "\nimport \"kx_etcd/" text "${text}")
  string(REGEX REPLACE "\nimport \"(gogoproto|google/api)/[a-z_]+\\.proto\";" "" text "${text}")
  string(REGEX REPLACE "\noption \\(gogoproto\\.[a-z_]+\\) = [a-z]+;" "" text "${text}")
  # option (google.api.http) = { post: ... body: ... additional_bindings {...} };
  string(REGEX REPLACE "\n[ \t]*option \\(google\\.api\\.http\\) = {([^{}]|{[^{}]*})*};" ""
         text "${text}")
  if(text MATCHES "gogoproto|google[./]api|\nimport \"etcd/")
    message(FATAL_ERROR "${src}: an annotation or import that the library's copy cannot take "
                        "(gogoproto, google.api, etcd/...) is left after renaming")
  endif()
  string(REGEX REPLACE "^etcd/" "kx_etcd/" copy_rel ${rel})
  file(WRITE ${KX_ETCD_PROTO_ROOT}/${copy_rel}.new "${text}")
  file(COPY_FILE ${KX_ETCD_PROTO_ROOT}/${copy_rel}.new ${KX_ETCD_PROTO_ROOT}/${copy_rel}
       ONLY_IF_DIFFERENT)
  file(REMOVE ${KX_ETCD_PROTO_ROOT}/${copy_rel}.new)
  set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${src})
  set(${out_rel} ${copy_rel} PARENT_SCOPE)
endfunction()

set(kx_etcd_copy_services)
set(kx_etcd_copy_messages)
foreach(rel IN LISTS KX_ETCD_API_SERVICES)
  kx_etcd_schema_copy(${rel} copy)
  list(APPEND kx_etcd_copy_services ${copy})
endforeach()
foreach(rel IN LISTS KX_ETCD_API_MESSAGES)
  kx_etcd_schema_copy(${rel} copy)
  list(APPEND kx_etcd_copy_messages ${copy})
endforeach()

set(kx_etcd_restore_paths)
foreach(rel IN LISTS kx_etcd_copy_services)
  string(REGEX REPLACE "\\.proto$" "" base ${rel})
  foreach(generated ${base}.grpc.pb.cc ${base}.grpc.pb.h)
    list(APPEND kx_etcd_restore_paths
         COMMAND ${CMAKE_COMMAND} -DPACKAGE_PREFIX=${KX_ETCD_PACKAGE_PREFIX}
                 -DFILE=${KX_ETCD_PROTO_ROOT}/${generated}
                 -P ${PROJECT_SOURCE_DIR}/cmake/etcd_method_paths.cmake)
  endforeach()
endforeach()

kx_etcd_protoc(${KX_ETCD_PROTO_ROOT} kx_etcd_proto_outputs
               ROOTS ${KX_ETCD_PROTO_ROOT}
               SERVICES ${kx_etcd_copy_services}
               MESSAGES ${kx_etcd_copy_messages}
               DEPENDS ${PROJECT_SOURCE_DIR}/cmake/etcd_method_paths.cmake
               THEN ${kx_etcd_restore_paths})

add_library(kx_etcd_protos OBJECT ${kx_etcd_proto_outputs})
target_include_directories(kx_etcd_protos PUBLIC ${KX_ETCD_PROTO_ROOT})
target_link_libraries(kx_etcd_protos PUBLIC protobuf::libprotobuf gRPC::grpc++)
target_compile_options(kx_etcd_protos PRIVATE ${KX_GENERATED_CODE_OPTIONS})

target_sources(kx_kv PRIVATE $<TARGET_OBJECTS:kx_etcd_protos>)
add_dependencies(kx_kv kx_etcd_protos)
kx_internal_include_directories(${KX_ETCD_PROTO_ROOT})
