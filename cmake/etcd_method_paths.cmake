# cmake -DPACKAGE_PREFIX=<prefix> -DFILE=<file> -P etcd_method_paths.cmake
#
# Gives gRPC code generated from the library's copies of etcd's schemas
# (cmake/etcd_protos.cmake) etcd's service names back. The generated stubs and
# services name each method by its path, "/<package>.<Service>/<Method>", and
# each service by its full name (service_full_name()); the copies' packages
# carry <prefix> ("plimb.tesk.etcdserverpb"), etcd's do not. FILE is a
# generated .grpc.pb.cc or .grpc.pb.h; every quoted name loses the prefix, and
# a prefix left anywhere else fails the build rather than reach the wire.

file(READ ${FILE} text)
string(REPLACE "\"/${PACKAGE_PREFIX}." "\"/" text "${text}")
string(REPLACE "\"${PACKAGE_PREFIX}." "\"" text "${text}")
string(FIND "${text}" "${PACKAGE_PREFIX}." left)
if(NOT left EQUAL -1)
  message(FATAL_ERROR "${FILE}: a name with the package prefix ${PACKAGE_PREFIX} is left "
                      "outside a quoted service or method name")
endif()
file(WRITE ${FILE} "${text}")
