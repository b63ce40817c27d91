# Cross-builds for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu), against the arm64 libraries that Debian's multiarch
# installs beside the native ones (libfreeimage-dev:arm64 and the like, in
# /usr/lib/aarch64-linux-gnu). scripts/test-arm64 installs both.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# Libraries, headers and CMake packages from the arm64 directories only.
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")
# gtest_discover_tests and ctest run the test programs through qemu-user;
# the arm64 loader and libraries sit where it looks for them.
find_program(TAVIMO_AARCH64_EMULATOR qemu-aarch64)
if(TAVIMO_AARCH64_EMULATOR)
  set(CMAKE_CROSSCOMPILING_EMULATOR "${TAVIMO_AARCH64_EMULATOR}")
endif()
