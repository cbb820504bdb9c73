# Main window, start-up, settings, profile tree, option panel and translations; the `quorvia`
# program. The window code is a static library so that the tests link the same code.
find_package(Qt6 REQUIRED COMPONENTS Widgets Network LinguistTools)

add_library(qv_shell_window STATIC
  ${CMAKE_CURRENT_LIST_DIR}/mainwindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mainwindow.h
  ${CMAKE_CURRENT_LIST_DIR}/profiletreecombo.cpp
  ${CMAKE_CURRENT_LIST_DIR}/profiletreecombo.h
  ${CMAKE_CURRENT_LIST_DIR}/singleinstance.cpp
  ${CMAKE_CURRENT_LIST_DIR}/singleinstance.h
  ${CMAKE_CURRENT_LIST_DIR}/qtdispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uiservices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/icons.cpp
  ${CMAKE_CURRENT_LIST_DIR}/translations.cpp
  ${CMAKE_CURRENT_LIST_DIR}/palettestyle.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resources/window.qrc
)
set_target_properties(qv_shell_window PROPERTIES AUTOMOC ON AUTORCC ON)
target_include_directories(qv_shell_window PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_shell_window PUBLIC qv_tasks qv_platform Qt6::Widgets Qt6::Network)

add_executable(quorvia ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_link_libraries(quorvia PRIVATE qv_shell_window)
add_dependencies(quorvia qv_app_data)

# qv_shell_translation(AREA TS_FILE): builds the area's English translation into the program
# folder's translations/, where the window loads every *_en.qm it finds.
function(qv_shell_translation area ts)
  set_source_files_properties(${ts} PROPERTIES OUTPUT_LOCATION ${QV_APP_DIR}/translations)
  add_custom_target(qv_translation_${area})
  qt6_add_lrelease(qv_translation_${area} TS_FILES ${ts} NO_GLOBAL_TARGET)
  add_dependencies(quorvia qv_translation_${area})
endfunction()
qv_shell_translation(window ${CMAKE_CURRENT_LIST_DIR}/translations/window_en.ts)

# Start-up benchmark (bench/window_start_bench.sh builds it on demand).
add_executable(quorvia-startbench EXCLUDE_FROM_ALL ${CMAKE_SOURCE_DIR}/bench/window_start_bench.cpp)
target_link_libraries(quorvia-startbench PRIVATE qv_shell_window)
set_target_properties(quorvia-startbench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
