# The resampler's output bytes depend on every double operation being rounded
# on its own, in source order. These flags hold for every target of the build.
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "GNU|Clang")
  message(FATAL_ERROR "tavimo needs GCC or Clang to control floating-point contraction")
endif()

# GCC fuses a*b+c into one FMA by default wherever the target has one.
add_compile_options(-ffp-contract=off)

foreach(flags_var CMAKE_CXX_FLAGS CMAKE_CXX_FLAGS_${CMAKE_BUILD_TYPE})
  string(TOUPPER "${flags_var}" flags_var)
  if("${${flags_var}}" MATCHES "-ffast-math|-Ofast|-funsafe-math-optimizations|-ffp-contract=fast")
    message(FATAL_ERROR "${flags_var} holds a flag that changes the resampler's results: ${${flags_var}}")
  endif()
endforeach()

# 32-bit x86 defaults to x87 arithmetic with 80-bit intermediates.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(i.86|x86)$" OR
   (CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64" AND CMAKE_SIZEOF_VOID_P EQUAL 4))
  add_compile_options(-msse2 -mfpmath=sse)
endif()
