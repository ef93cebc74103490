# Included by the toolchain files after they set CMAKE_LIBRARY_ARCHITECTURE. Where the mirror's
# libc6 of the target lags the build machine's, no target -dev package installs beside it:
# scripts/setup-cross then unpacks them under build/xroot/<triplet>, and the cross compiler links
# the libc of its own -cross packages. Their headers come before the build machine's.
if(NOT VELMAR_XROOT)
  get_filename_component(VELMAR_XROOT ${CMAKE_CURRENT_LIST_DIR}/../build/xroot ABSOLUTE)
endif()
set(_velmar_xroot ${VELMAR_XROOT}/${CMAKE_LIBRARY_ARCHITECTURE})
if(EXISTS ${_velmar_xroot}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/libssl.a)
  list(APPEND CMAKE_FIND_ROOT_PATH ${_velmar_xroot})
  set(_velmar_xroot_includes
      "-isystem ${_velmar_xroot}/usr/include/${CMAKE_LIBRARY_ARCHITECTURE} -isystem ${_velmar_xroot}/usr/include")
  # The toolchain file is read more than once in a configuration.
  foreach(lang C CXX)
    if(NOT "${CMAKE_${lang}_FLAGS_INIT}" MATCHES "-isystem ${_velmar_xroot}/")
      string(APPEND CMAKE_${lang}_FLAGS_INIT " ${_velmar_xroot_includes}")
    endif()
  endforeach()
  set(ENV{PKG_CONFIG_LIBDIR}
      ${_velmar_xroot}/usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/pkgconfig:${_velmar_xroot}/usr/share/pkgconfig)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${_velmar_xroot})
endif()
