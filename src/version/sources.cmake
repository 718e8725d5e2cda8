target_sources(lcutil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/sw_ver.cpp
  ${CMAKE_CURRENT_LIST_DIR}/hitless_rev.cpp)
