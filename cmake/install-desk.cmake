# The card's services on a desk, installed beside the library as a package
# of its own: the stand-in libraries, the messaging header that a program
# needs to bind a handle and hold a received message (lcutil/platform/zel.h),
# lcutil-desk.pc and find_package(lcutil COMPONENTS desk) with lcutil::desk.
# On the card the card's own libraries take their place.
set(lcutil_desk_libs zel_sim cardinfo_sim syslog_sim deverr_sim timer_sim)
foreach(lib ${lcutil_desk_libs})
  string(REGEX REPLACE "_sim$" "" service ${lib})
  set_target_properties(${lib} PROPERTIES EXPORT_NAME desk_${service})
endforeach()

add_library(lcutil_desk INTERFACE)
set_target_properties(lcutil_desk PROPERTIES EXPORT_NAME desk)
target_link_libraries(lcutil_desk INTERFACE lcutil ${lcutil_desk_libs})

install(TARGETS lcutil_desk ${lcutil_desk_libs} EXPORT lcutilDeskTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(FILES ${PROJECT_SOURCE_DIR}/src/platform/zel.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/lcutil/platform)
install(EXPORT lcutilDeskTargets NAMESPACE lcutil::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lcutil)

# Relocatable like lcutil.pc: the prefix is found from the file's own place.
file(RELATIVE_PATH LCUTIL_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" LCUTIL_PC_TO_PREFIX "${LCUTIL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lcutil-desk.pc.in ${PROJECT_BINARY_DIR}/lcutil-desk.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lcutil-desk.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
