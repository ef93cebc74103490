# Release builds (VELMAR_STATIC): one executable that needs nothing from the host it runs on, for
# routers and phones without glibc or OpenSSL 3. Every library comes from its static archive; the
# few that Debian ships no archive of are compiled here from their Debian source packages, which
# scripts/setup-cross unpacks under VELMAR_DEBSRC. Included before any find_package, so that the
# finders see the static settings.

set(VELMAR_DEBSRC "${PROJECT_SOURCE_DIR}/build/debsrc" CACHE PATH
    "Unpacked Debian source of simdjson (scripts/setup-cross)")

#
# A cross build that is not static (the <arch>-shared presets) uses the same fmt and simdjson,
# since Debian's simdjson -dev package cannot be installed beside the build machine's.

enable_language(C)

if(VELMAR_STATIC)
  set(CMAKE_FIND_LIBRARY_SUFFIXES .a)
  set(OPENSSL_USE_STATIC_LIBS TRUE)
  set(ZLIB_USE_STATIC_LIBS ON)
  set(Boost_USE_STATIC_LIBS ON)
  # A static archive needs the libraries its own code calls as well (Libs.private).
  set(PKG_CONFIG_ARGN --static)
  # -s: the release executable carries no symbols (so its stack traces have no frames); the
  # tests keep theirs, which the fault tests read.
  add_link_options(-static $<$<STREQUAL:$<TARGET_PROPERTY:NAME>,velmar-agent>:-s>)
  # Routers have 8-16 MiB of flash: let the linker drop what nothing calls.
  add_compile_options(-ffunction-sections -fdata-sections)
  add_link_options(-Wl,--gc-sections)
  # Debian's compilers make position-independent code by default, which a static executable does
  # not need: on MIPS and i386 every call and global then goes through the GOT.
  add_compile_options(-fno-pie)
  add_link_options(-no-pie)
  # MIPS: GCC's default non-PIC form (-mno-shared) calls an inline or template function that its
  # own object defines with a plain jal, assuming that copy is the one linked; the linker may keep
  # the copy of a Debian archive (libstdc++, Boost, GoogleTest: PIC), whose entry needs $25 set by
  # the caller, and the call then crashes. With -mplt the objects are marked non-PIC, so the
  # linker puts a stub that sets $25 before every such call.
  if(CMAKE_SYSTEM_PROCESSOR MATCHES "^mips")
    add_compile_options(-mplt)
  endif()
  # GCC 12 at -Os (the release presets) takes copies of set std::optional members for
  # uninitialised ones (in libstdc++'s shared_ptr copy); the -O2 presets keep the check.
  add_compile_options(-Wno-maybe-uninitialized)
endif()

# OpenSSL: the static build that scripts/build-openssl makes from Debian's source (scripts/setup-cross
# runs it), with every function in its own section and what the agent never reaches configured
# out; Debian's libcrypto.a keeps every algorithm, since its objects are not split. Its headers
# come with it (they name what was configured out). VELMAR_OPENSSL_ROOT="" links Debian's.
set(VELMAR_OPENSSL_ROOT "${PROJECT_SOURCE_DIR}/build/openssl" CACHE PATH
    "Trimmed static OpenSSL per multiarch directory (scripts/build-openssl); empty: Debian's")
set(_ossl_trimmed OFF)
if(VELMAR_STATIC AND VELMAR_OPENSSL_ROOT)
  set(_ossl "${VELMAR_OPENSSL_ROOT}/${CMAKE_LIBRARY_ARCHITECTURE}/usr")
  set(_ossl_lib "${_ossl}/lib/${CMAKE_LIBRARY_ARCHITECTURE}")
  if(EXISTS "${_ossl_lib}/libcrypto.a" AND EXISTS "${_ossl_lib}/libssl.a")
    set(_ossl_trimmed ON)
    set(OPENSSL_INCLUDE_DIR "${_ossl}/include" CACHE PATH "OpenSSL headers" FORCE)
    set(OPENSSL_CRYPTO_LIBRARY "${_ossl_lib}/libcrypto.a" CACHE FILEPATH "libcrypto" FORCE)
    set(OPENSSL_SSL_LIBRARY "${_ossl_lib}/libssl.a" CACHE FILEPATH "libssl" FORCE)
  else()
    message(WARNING "static: no trimmed OpenSSL under ${_ossl} (scripts/build-openssl): "
                    "linking Debian's libcrypto.a, about 1.1 MiB larger")
  endif()
endif()
# Back from the trimmed build to Debian's (VELMAR_OPENSSL_ROOT emptied): FindOpenSSL searches again.
if(_VELMAR_OPENSSL_TRIMMED AND NOT _ossl_trimmed)
  unset(OPENSSL_INCLUDE_DIR CACHE)
  unset(OPENSSL_CRYPTO_LIBRARY CACHE)
  unset(OPENSSL_SSL_LIBRARY CACHE)
endif()
set(_VELMAR_OPENSSL_TRIMMED ${_ossl_trimmed} CACHE INTERNAL "")

# _velmar_debsrc(<out> <name>): the unpacked source tree of <name>, or "" with a warning: the
# link then fails on that library's symbols alone, which shows everything else that is missing.
function(_velmar_debsrc out name)
  file(GLOB dirs LIST_DIRECTORIES true "${VELMAR_DEBSRC}/${name}-*")
  list(FILTER dirs EXCLUDE REGEX "\\.(tar|dsc|diff)")
  list(LENGTH dirs n)
  if(NOT n EQUAL 1 AND NOT VELMAR_STATIC)
    set(dirs "")
  elseif(NOT n EQUAL 1)
    message(WARNING "static: no source tree ${VELMAR_DEBSRC}/${name}-* (found ${n}; "
                    "scripts/setup-cross fetches it): the link will miss its symbols")
    set(dirs "")
  endif()
  set(${out} "${dirs}" PARENT_SCOPE)
endfunction()

# {fmt}: its header-only form, the same code as the shared library.
add_library(velmar_fmt INTERFACE)
target_compile_definitions(velmar_fmt INTERFACE FMT_HEADER_ONLY=1)
add_library(fmt::fmt ALIAS velmar_fmt)

# simdjson: its one-file form, with runtime dispatch like Debian's shared library.
_velmar_debsrc(_simdjson simdjson)
add_library(velmar_simdjson STATIC ${_simdjson}/singleheader/simdjson.cpp)
target_include_directories(velmar_simdjson SYSTEM PUBLIC ${_simdjson}/singleheader)
# The release presets build for size (-Os); the JSON scanner keeps its speed, for 150 KiB.
target_compile_options(velmar_simdjson PRIVATE -O2)
add_library(simdjson::simdjson ALIAS velmar_simdjson)

# ldns: Debian's -dev package of another architecture cannot be installed beside the build
# machine's (a documentation file differs), so scripts/setup-cross unpacks the target's under
# VELMAR_XROOT and its static archive is taken from there.
set(VELMAR_XROOT "${PROJECT_SOURCE_DIR}/build/xroot" CACHE PATH
    "Unpacked target -dev packages that cannot be installed (scripts/setup-cross)")
if(CMAKE_CROSSCOMPILING)
  set(_ldns_root "${VELMAR_XROOT}/${CMAKE_LIBRARY_ARCHITECTURE}/usr")
  find_library(VELMAR_LDNS_LIBRARY NAMES libldns.a
               PATHS ${_ldns_root}/lib/${CMAKE_LIBRARY_ARCHITECTURE} NO_DEFAULT_PATH REQUIRED)
  add_library(PkgConfig::LDNS STATIC IMPORTED)
  set_target_properties(PkgConfig::LDNS PROPERTIES IMPORTED_LOCATION ${VELMAR_LDNS_LIBRARY}
                        INTERFACE_INCLUDE_DIRECTORIES ${_ldns_root}/include
                        INTERFACE_LINK_LIBRARIES OpenSSL::Crypto)
endif()
