# Task list, conversion control, adding files and folders, dialogs, tray, conversion preview
# window: the static library qv_shell_tasks, linked into the window program.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets DBus LinguistTools)

add_library(qv_shell_tasks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/qtdispatcher.cpp
  ${CMAKE_CURRENT_LIST_DIR}/uistates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasklistmodel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/prompts.cpp
  ${CMAKE_CURRENT_LIST_DIR}/powercontrol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/finishactions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addfiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/previewwindow.cpp
)
set_target_properties(qv_shell_tasks PROPERTIES AUTOMOC ON)
target_include_directories(qv_shell_tasks PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_shell_tasks PUBLIC qv_profiles qv_media qv_ffmpeg_headers
                      Qt6::Core Qt6::Gui Qt6::Widgets Qt6::DBus)

# English texts of this area; the window loads every *_en.qm of the program's translations folder.
qt_add_lrelease(qv_shell_tasks TS_FILES ${CMAKE_CURRENT_LIST_DIR}/translations/tasks_en.ts
                QM_FILES_OUTPUT_VARIABLE QV_TASKS_QM)
add_custom_command(TARGET qv_shell_tasks POST_BUILD
  COMMAND ${CMAKE_COMMAND} -E make_directory ${QV_APP_DIR}/translations
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${QV_TASKS_QM} ${QV_APP_DIR}/translations/)

# "Open with" for the desktop: the entry file beside the program.
configure_file(${CMAKE_CURRENT_LIST_DIR}/quorvia.desktop.in ${QV_APP_DIR}/quorvia.desktop @ONLY)
