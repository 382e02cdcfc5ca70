# Toolchain of a cross build for another Debian architecture, as
# scripts/cross-test.sh configures it:
#
#   cmake -DCMAKE_TOOLCHAIN_FILE=cmake/CrossToolchain.cmake
#         -DPWD_CROSS_ARCH=arm64|s390x -DPWD_CROSS_SYSROOT=DIR ...
#
# The code is compiled by Debian's cross compiler against its own C library
# and C++ runtime (/usr/TRIPLET); the libraries the project links are found
# in DIR, a private sysroot of the target's Debian packages unpacked with
# dpkg -x, and linked with -rpath-link into it.  Tests, and the programs
# they start, run under qemu-user with DIR as the loader's prefix (-L): no
# binfmt handler is needed.

# try_compile projects read this file again and need both settings.
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PWD_CROSS_ARCH PWD_CROSS_SYSROOT)

# Debian architecture -> GNU triplet and qemu's name of the processor.
set(pwd_cross_arm64 aarch64-linux-gnu aarch64)
set(pwd_cross_s390x s390x-linux-gnu s390x)
if(NOT DEFINED pwd_cross_${PWD_CROSS_ARCH})
  message(FATAL_ERROR "PWD_CROSS_ARCH must be arm64 or s390x, not '${PWD_CROSS_ARCH}'")
endif()
if(NOT IS_DIRECTORY "${PWD_CROSS_SYSROOT}/usr/include")
  message(FATAL_ERROR "PWD_CROSS_SYSROOT '${PWD_CROSS_SYSROOT}' holds no unpacked -dev packages")
endif()
list(GET pwd_cross_${PWD_CROSS_ARCH} 0 triplet)
list(GET pwd_cross_${PWD_CROSS_ARCH} 1 processor)

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${processor})
set(CMAKE_LIBRARY_ARCHITECTURE ${triplet})
set(CMAKE_C_COMPILER ${triplet}-gcc)
set(CMAKE_CXX_COMPILER ${triplet}-g++)

# Headers and libraries from the sysroot only; programs (pkg-config, the
# code generators) from the build machine.
set(CMAKE_FIND_ROOT_PATH ${PWD_CROSS_SYSROOT})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
foreach(lang C CXX)
  set(CMAKE_${lang}_STANDARD_INCLUDE_DIRECTORIES
      ${PWD_CROSS_SYSROOT}/usr/include/${triplet} ${PWD_CROSS_SYSROOT}/usr/include)
endforeach()
set(pwd_rpath_link
    "-Wl,-rpath-link,${PWD_CROSS_SYSROOT}/lib/${triplet}:${PWD_CROSS_SYSROOT}/usr/lib/${triplet}")
set(CMAKE_EXE_LINKER_FLAGS_INIT ${pwd_rpath_link})
set(CMAKE_SHARED_LINKER_FLAGS_INIT ${pwd_rpath_link})
set(CMAKE_MODULE_LINKER_FLAGS_INIT ${pwd_rpath_link})

# pkg-config reads the target's .pc files and prefixes their paths.
set(ENV{PKG_CONFIG_LIBDIR}
    "${PWD_CROSS_SYSROOT}/usr/lib/${triplet}/pkgconfig:${PWD_CROSS_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_SYSROOT_DIR} ${PWD_CROSS_SYSROOT})

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/qemu-${processor}-static -L ${PWD_CROSS_SYSROOT})
