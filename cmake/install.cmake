# `cmake --install` of the library: libkx_kv.so with its version links
# (stripped by default), the public headers under include/kx_kv, the CMake
# package kx_kv (imported target kx_kv::kx_kv) and the pkg-config file
# kx_kv.pc. Both describe what the public headers need, nothing more; the
# pkg-config file finds its prefix from its own place, so an installed tree
# may be moved.

include(CMakePackageConfigHelpers)

kx_install_public_headers(kx_kv ${CMAKE_INSTALL_INCLUDEDIR}/kx_kv)

# The installed library carries no debug information (it is a tenth of the
# size) unless KX_INSTALL_STRIP is switched off; `cmake --install --strip`
# strips either way.
option(KX_INSTALL_STRIP "Install libkx_kv.so without its debug information" ON)
if(KX_INSTALL_STRIP)
  install(CODE "if(NOT DEFINED CMAKE_INSTALL_DO_STRIP)\n  set(CMAKE_INSTALL_DO_STRIP 1)\nendif()")
endif()

set(KX_INSTALL_CMAKEDIR ${CMAKE_INSTALL_LIBDIR}/cmake/kx_kv)
install(TARGETS kx_kv EXPORT kx_kv-targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(EXPORT kx_kv-targets NAMESPACE kx_kv:: DESTINATION ${KX_INSTALL_CMAKEDIR})

# Dependencies a consumer's find_package(kx_kv) finds first.
set(KX_PACKAGE_DEPENDENCIES "find_dependency(Threads)\nfind_dependency(Boost ${Boost_VERSION_MAJOR}.${Boost_VERSION_MINOR} COMPONENTS log)")
set(KX_PC_REQUIRES "")
if(KX_PUBLIC_NEEDS_PROTOBUF)
  string(APPEND KX_PACKAGE_DEPENDENCIES "\nfind_dependency(Protobuf)")
  set(KX_PC_REQUIRES "Requires: protobuf")
endif()
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/kx_kv-config.cmake.in
  ${PROJECT_BINARY_DIR}/kx_kv-config.cmake INSTALL_DESTINATION ${KX_INSTALL_CMAKEDIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/kx_kv-config-version.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/kx_kv-config.cmake ${PROJECT_BINARY_DIR}/kx_kv-config-version.cmake
        DESTINATION ${KX_INSTALL_CMAKEDIR})

file(RELATIVE_PATH KX_PC_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" KX_PC_PREFIX "${KX_PC_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/kx_kv.pc.in ${PROJECT_BINARY_DIR}/kx_kv.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/kx_kv.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
