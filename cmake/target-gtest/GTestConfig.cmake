# GoogleTest for a cross build: compiled for the target from Debian's
# sources (package googletest), as part of the project's own build. Provides
# the targets that an installed GoogleTest would: GTest::gtest,
# GTest::gtest_main, GTest::gmock, GTest::gmock_main.
set(LCUTIL_GTEST_SOURCE /usr/src/googletest CACHE PATH "GoogleTest sources built for the target")
if(NOT TARGET GTest::gtest)
  if(NOT EXISTS ${LCUTIL_GTEST_SOURCE}/CMakeLists.txt)
    message(FATAL_ERROR "GoogleTest sources not found in ${LCUTIL_GTEST_SOURCE} (Debian package googletest)")
  endif()
  set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
  set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
  # GoogleTest keeps to its own warning set: the project's -Werror does not
  # reach it.
  add_subdirectory(${LCUTIL_GTEST_SOURCE} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)
endif()
set(GTest_FOUND TRUE)
