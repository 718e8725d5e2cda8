target_sources(lcutil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/pm_requests.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pm_timezone.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pm_keepalive.cpp
  ${CMAKE_CURRENT_LIST_DIR}/zel_multi_sap.cpp)
