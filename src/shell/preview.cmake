# The preview player panel (a widget of its own; the main window puts it into its PanPlay place).
find_package(Qt6 REQUIRED COMPONENTS Widgets LinguistTools)

add_library(qv_shell_preview STATIC
  ${CMAKE_CURRENT_LIST_DIR}/previewpanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/previewpanel.h
)
set_target_properties(qv_shell_preview PROPERTIES AUTOMOC ON)
target_include_directories(qv_shell_preview PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_shell_preview PUBLIC qv_media qv_tasks Qt6::Widgets)

if(TARGET qv_shell_window)
  target_link_libraries(qv_shell_window PUBLIC qv_shell_preview)
endif()
if(COMMAND qv_shell_translation)
  qv_shell_translation(preview ${CMAKE_CURRENT_LIST_DIR}/translations/preview_en.ts)
endif()
