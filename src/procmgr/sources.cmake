target_sources(lcutil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pm_requests.cpp)
