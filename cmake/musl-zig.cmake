# Cross toolchain for musl, as OpenWrt's C library: Zig's clang with the musl
# and libc++ it ships, every program linked statically (no musl loader is
# needed on the build machine, nor in the emulator).
#
#   -DKORVEX_ZIG=PATH           the zig program
#   -DKORVEX_MUSL_TARGET=TRIPLE x86_64-linux-musl, mips-linux-musl, ...
#   -DKORVEX_MUSL_PREFIX=DIR    json-c, mbedtls and GoogleTest built for TRIPLE
#   -DKORVEX_MUSL_EMULATOR=PATH runs the target's programs (qemu-user); empty
#                               when the build machine runs them itself
set(CMAKE_TRY_COMPILE_PLATFORM_VARIABLES KORVEX_ZIG KORVEX_MUSL_TARGET KORVEX_MUSL_PREFIX
  KORVEX_MUSL_EMULATOR)
foreach(var KORVEX_ZIG KORVEX_MUSL_TARGET)
  if(NOT ${var})
    message(FATAL_ERROR "musl-zig.cmake needs -D${var}=...")
  endif()
endforeach()

string(REGEX MATCH "^[^-]+" KORVEX_MUSL_ARCH "${KORVEX_MUSL_TARGET}")
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${KORVEX_MUSL_ARCH})
# A list: the first word is the program, the rest its fixed arguments.
set(CMAKE_C_COMPILER "${KORVEX_ZIG}" cc -target ${KORVEX_MUSL_TARGET})
set(CMAKE_CXX_COMPILER "${KORVEX_ZIG}" c++ -target ${KORVEX_MUSL_TARGET})
# The host's ar may not know the target's object format; zig's knows them all.
foreach(lang C CXX)
  set(CMAKE_${lang}_ARCHIVE_CREATE "\"${KORVEX_ZIG}\" ar qc <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_APPEND "\"${KORVEX_ZIG}\" ar q <TARGET> <LINK_FLAGS> <OBJECTS>")
  set(CMAKE_${lang}_ARCHIVE_FINISH "\"${KORVEX_ZIG}\" ranlib <TARGET>")
endforeach()

# musl starts every thread with 128 KiB of stack unless the program's
# PT_GNU_STACK header asks for more, and zig's linker writes 16 MiB there
# (musl then gives threads 8 MiB). A router's daemon gets musl's default, so
# the builds here do too: a worker that outgrows it crashes in the tests.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -Wl,-z,stack-size=131072")

# No shared libraries: our stand-ins of libubox and libubus and the simulated
# Wi-Fi library are linked into each program (the project turns them static).
set(KORVEX_STATIC_ONLY ON)

if(KORVEX_MUSL_PREFIX)
  set(CMAKE_FIND_ROOT_PATH "${KORVEX_MUSL_PREFIX}")
  list(APPEND CMAKE_PREFIX_PATH "${KORVEX_MUSL_PREFIX}")
  # pkg-config sees only the target's .pc files.
  set(ENV{PKG_CONFIG_LIBDIR} "${KORVEX_MUSL_PREFIX}/lib/pkgconfig")
  set(ENV{PKG_CONFIG_PATH} "")
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

if(KORVEX_MUSL_EMULATOR)
  # The tests' own way to tell that they run emulated (some artefacts of
  # qemu-user are no fault of the code): the emulator's name in the
  # environment of every program it runs.
  set(CMAKE_CROSSCOMPILING_EMULATOR env "KORVEX_EMULATOR=${KORVEX_MUSL_EMULATOR}"
    "${KORVEX_MUSL_EMULATOR}")
endif()
