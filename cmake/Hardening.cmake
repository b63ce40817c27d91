# Release builds get the hardening that Debian's dpkg-buildflags gives a
# package (with DEB_BUILD_MAINT_OPTIONS=hardening=+all): fortified libc calls,
# stack protectors, a position-independent executable, and relocations
# resolved at start and then made read-only. None of these touches
# floating-point code generation; the optimisation level stays the project's
# own (-O3 for Release), and ExactArithmetic.cmake still refuses any flag that
# changes the resampler's results.
#
# The sanitizer and fuzzing builds stay unhardened: they instrument the same
# libc calls and stack frames themselves.
if(CMAKE_BUILD_TYPE STREQUAL "Release" AND NOT (TAVIMO_SANITIZE OR TAVIMO_THREAD_SANITIZE OR TAVIMO_FUZZ))
  set(harden_by_default ON)
else()
  set(harden_by_default OFF)
endif()
option(TAVIMO_HARDEN "Build with Debian's hardening flags (default: on for Release)" ${harden_by_default})

if(TAVIMO_HARDEN)
  include(CheckPIESupported)
  check_pie_supported(LANGUAGES CXX)
  set(CMAKE_POSITION_INDEPENDENT_CODE ON)

  # _FORTIFY_SOURCE needs an optimising build; a command line that already
  # sets it (another level, say) is left alone.
  if(NOT "${CMAKE_CXX_FLAGS} ${CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE}}" MATCHES "_FORTIFY_SOURCE")
    add_compile_options(-U_FORTIFY_SOURCE -D_FORTIFY_SOURCE=2)
  endif()
  add_compile_options(-fstack-protector-strong -Wformat -Werror=format-security)
  add_link_options(LINKER:-z,relro LINKER:-z,now)
  message(STATUS "Hardening: _FORTIFY_SOURCE=2, stack protector, PIE, RELRO, BIND_NOW")
endif()
