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
#
# The rest keeps the library small on the card (docs/size.md has what each
# saves). No unwind tables: without exceptions only a debugger or a stack
# walk would read them (docs/size.md says what that loses). -fpic: the
# small GOT model, one GOT for the library and, on the card's CPU, one call
# stub per imported function, where -fPIC makes a GOT per file and a stub
# per file and function (a GOT too large for the small model fails the
# link, it is never wrong at run time). With GCC, each file's texts in its
# own read-only data rather than in the merged string sections, so that code
# reaches all of them from one anchor: one GOT entry and one relative
# relocation per file instead of one per text. No C runtime start files:
# the library runs nothing at load or unload (check-library makes sure).
# printf stays printf, not also puts and putchar: two imports fewer. No
# unwind tables from the linker for its call stubs, and no lookup table of
# unwind data, which no frame of the library would have. No spare entries in
# the dynamic section (they were room for prelink).
function(lcutil_library_flags target)
  target_compile_options(${target} PRIVATE
    $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -Wshadow -Wconversion -Wno-sign-conversion>
    -fno-asynchronous-unwind-tables -fpic $<$<CXX_COMPILER_ID:GNU>:-fno-merge-constants> -fno-builtin-printf)
  target_link_options(${target} PRIVATE -nostartfiles LINKER:--no-ld-generated-unwind-info LINKER:--no-eh-frame-hdr
    LINKER:--spare-dynamic-tags=0)
  set_target_properties(${target} PROPERTIES
    POSITION_INDEPENDENT_CODE OFF
    CXX_VISIBILITY_PRESET hidden
    C_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINKER_LANGUAGE C)
endfunction()
