include(CMakePackageConfigHelpers)

install(TARGETS lcutil EXPORT lcutilTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/lcutil
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT lcutilTargets NAMESPACE lcutil::
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lcutil)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/lcutilConfig.cmake.in
  ${PROJECT_BINARY_DIR}/lcutilConfig.cmake
  INSTALL_DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lcutil)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/lcutilConfigVersion.cmake
  COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/lcutilConfig.cmake ${PROJECT_BINARY_DIR}/lcutilConfigVersion.cmake
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/cmake/lcutil)

# The .pc file finds the prefix relative to itself, so the tree can be
# installed or moved anywhere.
file(RELATIVE_PATH LCUTIL_PC_TO_PREFIX "/p/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/p")
string(REGEX REPLACE "/$" "" LCUTIL_PC_TO_PREFIX "${LCUTIL_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/lcutil.pc.in ${PROJECT_BINARY_DIR}/lcutil.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/lcutil.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
