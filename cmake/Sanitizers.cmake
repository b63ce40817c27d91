# -DTAVIMO_SANITIZE=ON builds everything with AddressSanitizer and
# UndefinedBehaviorSanitizer, stopping at the first report.
option(TAVIMO_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
if(TAVIMO_SANITIZE)
  set(sanitize_flags -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_compile_options(${sanitize_flags})
  add_link_options(${sanitize_flags})
endif()

# -DTAVIMO_FUZZ=ON (Clang only) adds the libFuzzer harness in fuzz/ and
# instruments the project's code for the fuzzer's coverage feedback.
option(TAVIMO_FUZZ "Build the libFuzzer harness (needs Clang)" OFF)
if(TAVIMO_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# -DTAVIMO_THREAD_SANITIZE=ON builds everything with ThreadSanitizer, for the
# tests of the code that runs on several threads.
option(TAVIMO_THREAD_SANITIZE "Build with ThreadSanitizer" OFF)
if(TAVIMO_THREAD_SANITIZE)
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()
