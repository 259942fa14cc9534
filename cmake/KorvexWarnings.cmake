# Warnings and sanitizers applied to every target of this project.
add_compile_options(-Wall -Wextra -Wformat=2 -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options(-Wshadow=local)
endif()
add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wnon-virtual-dtor>)
# A function with external linkage but no declaration in a header is either
# file-local (anonymous namespace or static) or misses the header that keeps
# its callers and itself in step.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wmissing-declarations>)
else()
  # Clang's -Wmissing-declarations is another check; this is GCC's.
  add_compile_options($<$<COMPILE_LANGUAGE:CXX>:-Wmissing-prototypes>)
endif()
if(KORVEX_WERROR)
  add_compile_options(-Werror)
endif()
if(KORVEX_SANITIZE)
  add_compile_options(-fsanitize=${KORVEX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  # GCC's flow analysis misreads instrumented code (std::regex, std::function);
  # the unsanitized build keeps the check.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=${KORVEX_SANITIZE})
endif()
if(KORVEX_FUZZ)
  # Coverage for the fuzzers; the fuzz targets add the libFuzzer driver themselves.
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()
