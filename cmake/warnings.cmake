# Every target of the project builds warning-free; a warning fails the build.
add_compile_options(-Wall -Wextra -Werror)

# lcutil_library_flags(target): the rules of code that goes into liblcutil.so.
# No exceptions, no RTTI, no guarded statics, hidden symbols, and a C link so
# that libstdc++ is never a run-time dependency.
function(lcutil_library_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -Wshadow -Wconversion -Wno-sign-conversion>)
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINKER_LANGUAGE C)
endfunction()
