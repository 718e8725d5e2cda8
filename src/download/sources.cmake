target_sources(lcutil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/syslog_descriptors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/syslog_emit.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnld_errors.cpp
  ${CMAKE_CURRENT_LIST_DIR}/journal_sync.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dnld_outcome.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ftp_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/image_dnld.cpp)
