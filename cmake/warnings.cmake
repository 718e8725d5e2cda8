# Every target of the project builds warning-free. The project's own builds
# (./dev, CI) make a warning fail the build; a packager's newer compiler may
# warn about new things, so by default it does not.
option(LCUTIL_WERROR "Treat compiler warnings as errors" OFF)
add_compile_options(-Wall -Wextra)
if(LCUTIL_WERROR)
  add_compile_options(-Werror)
endif()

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
