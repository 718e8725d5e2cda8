# The fuzz build (LCUTIL_FUZZ): clang's libFuzzer. Every target of the
# project, the library included, is instrumented for coverage and checked by
# AddressSanitizer and UndefinedBehaviorSanitizer, so that a fault found
# anywhere stops the fuzzer at once. The fuzz programs themselves link the
# fuzzer's own main (fuzz/CMakeLists.txt).
if(NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(FATAL_ERROR "LCUTIL_FUZZ needs clang: -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++")
endif()
add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
