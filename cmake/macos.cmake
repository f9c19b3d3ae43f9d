# Cross build for macOS 11 and later with zig's C++ toolchain (toolchains/zig, pinned by its
# lock file; `npm ci` there first). QUILMO_MACOS_ARCH is arm64 (the default) or x86_64. The
# programs link libSystem alone: libcurl and libarchive are the system's, loaded at run time, and
# OpenSSL is linked statically from build/macos-openssl/ARCH (scripts/macos-openssl makes it).
# Nothing built here can run on this machine.
set(CMAKE_SYSTEM_NAME Darwin)
set(CMAKE_SYSTEM_VERSION 20)  # Darwin 20: macOS 11
if(NOT QUILMO_MACOS_ARCH)
  set(QUILMO_MACOS_ARCH arm64)
endif()
set(CMAKE_SYSTEM_PROCESSOR ${QUILMO_MACOS_ARCH})
if(QUILMO_MACOS_ARCH STREQUAL "arm64")
  set(_zig_arch aarch64)
else()
  set(_zig_arch x86_64)
endif()
get_filename_component(_root "${CMAKE_CURRENT_LIST_DIR}/.." ABSOLUTE)
set(QUILMO_OPENSSL_DIR "${_root}/build/macos-openssl/${QUILMO_MACOS_ARCH}" CACHE PATH "")
set(CMAKE_C_COMPILER "${_root}/toolchains/zig/${_zig_arch}-macos-cc")
set(CMAKE_CXX_COMPILER "${_root}/toolchains/zig/${_zig_arch}-macos-c++")
# Debian's LLVM 14 tools read and write Mach-O.
set(_llvm /usr/lib/llvm-14/bin)
set(CMAKE_AR ${_llvm}/llvm-ar CACHE FILEPATH "")
set(CMAKE_RANLIB ${_llvm}/llvm-ranlib CACHE FILEPATH "")
set(CMAKE_INSTALL_NAME_TOOL ${_llvm}/llvm-install-name-tool CACHE FILEPATH "")
# zig brings the macOS SDK's headers and libraries itself; CMake must not look for Xcode's.
set(CMAKE_OSX_SYSROOT "" CACHE STRING "")
set(CMAKE_OSX_ARCHITECTURES "" CACHE STRING "")
set(CMAKE_OSX_DEPLOYMENT_TARGET "" CACHE STRING "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# The dependencies' headers, and only those, from the build machine (never all of /usr/include,
# whose C library headers are Linux's).
set(QUILMO_HEADER_DIR "${CMAKE_BINARY_DIR}/dependency-headers" CACHE PATH "")
execute_process(COMMAND gcc -print-multiarch OUTPUT_VARIABLE _multiarch OUTPUT_STRIP_TRAILING_WHITESPACE)
file(MAKE_DIRECTORY "${QUILMO_HEADER_DIR}")
foreach(_header /usr/include/boost /usr/include/fmt /usr/include/nlohmann /usr/include/${_multiarch}/curl
                /usr/include/zlib.h /usr/include/zconf.h /usr/include/archive.h /usr/include/archive_entry.h)
  get_filename_component(_name "${_header}" NAME)
  if(NOT EXISTS "${QUILMO_HEADER_DIR}/${_name}")
    file(CREATE_LINK "${_header}" "${QUILMO_HEADER_DIR}/${_name}" SYMBOLIC)
  endif()
endforeach()
