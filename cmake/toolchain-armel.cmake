# Cross build for the station's board (32-bit ARMv6, little-endian) with
# Debian's armel port: soft-float EABI on an ARMv5TE baseline, which the ARMv6
# core runs. The compiler's defaults are kept on purpose: the libraries we link
# are Debian's armel builds, and a float-ABI flag that differs from theirs
# would not link (or would pass floats in the wrong registers).
#
#   cmake -S . -B build-arm --toolchain cmake/toolchain-armel.cmake
#
# The board's libraries live in a private sysroot that
# scripts/cross-test-arm.sh fills from Debian's armel packages. They are not
# installed as multiarch packages of the development machine: armel receives
# no more security updates on this release, so its library versions soon
# differ from the machine's own and dpkg refuses to install both.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(VESK_ARM_TRIPLET arm-linux-gnueabi)
set(CMAKE_C_COMPILER ${VESK_ARM_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${VESK_ARM_TRIPLET}-g++)

# GCC notes on every by-value iterator of a map of 8-byte aligned values
# (every JSON object) that its argument passing changed in GCC 7.1; nothing
# here was built by an older compiler, so the notes only bury real warnings.
set(CMAKE_C_FLAGS_INIT "-Wno-psabi")
set(CMAKE_CXX_FLAGS_INIT "-Wno-psabi")

if(NOT VESK_ARM_SYSROOT)
  get_filename_component(VESK_ARM_SYSROOT "${CMAKE_CURRENT_LIST_DIR}/../build-arm-sysroot" ABSOLUTE)
endif()
if(NOT EXISTS "${VESK_ARM_SYSROOT}/usr/lib/${VESK_ARM_TRIPLET}")
  message(FATAL_ERROR "No armel sysroot at ${VESK_ARM_SYSROOT}: run scripts/cross-test-arm.sh once")
endif()
# The try_compile projects of the configure step load this file again.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VESK_ARM_SYSROOT)
set(CMAKE_SYSROOT "${VESK_ARM_SYSROOT}")

# Without 64-bit exclusive loads and stores the compiler turns 64-bit
# std::atomic operations into calls into libatomic, which x86-64 never needs;
# linked only into programs that call it.
set(CMAKE_CXX_STANDARD_LIBRARIES_INIT "-Wl,--push-state,--as-needed -latomic -Wl,--pop-state")

# Libraries, headers and package files come from the sysroot only, so that
# nothing of the development machine's x86-64 installation can slip in.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(ENV{PKG_CONFIG_LIBDIR}
    "${VESK_ARM_SYSROOT}/usr/lib/${VESK_ARM_TRIPLET}/pkgconfig:${VESK_ARM_SYSROOT}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "${VESK_ARM_SYSROOT}")

# Test programs (gtest discovery at build time, ctest) run under qemu's
# user-mode emulator, which needs no binfmt registration; the armel loader and
# libraries come from the sysroot.
find_program(VESK_QEMU_ARM qemu-arm REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR
    "${CMAKE_CURRENT_LIST_DIR}/qemu-arm-run.sh;${VESK_QEMU_ARM};${VESK_ARM_SYSROOT}")
