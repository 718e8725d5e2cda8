target_sources(lcutil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/enum_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dev_err_string.cpp
  ${CMAKE_CURRENT_LIST_DIR}/device_node.cpp
  ${CMAKE_CURRENT_LIST_DIR}/number_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/port_text.cpp
  ${CMAKE_CURRENT_LIST_DIR}/timeout.cpp)
