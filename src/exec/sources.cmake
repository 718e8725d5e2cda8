target_sources(lcutil PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/trace.cpp
  ${CMAKE_CURRENT_LIST_DIR}/child_process.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_child.cpp
  ${CMAKE_CURRENT_LIST_DIR}/split_command.cpp
  ${CMAKE_CURRENT_LIST_DIR}/run_with_files.cpp
  ${CMAKE_CURRENT_LIST_DIR}/cat_file.cpp
  ${CMAKE_CURRENT_LIST_DIR}/script_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/sup_copy.cpp)
