# Task list, conversion control, adding files and folders, dialogs, tray, conversion preview
# window: the static library qv_shell_tasks, linked into the window program.
find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets DBus)

add_library(qv_shell_tasks STATIC
  ${CMAKE_CURRENT_LIST_DIR}/uistates.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tasklistmodel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/powercontrol.cpp
  ${CMAKE_CURRENT_LIST_DIR}/finishactions.cpp
  ${CMAKE_CURRENT_LIST_DIR}/conversion.cpp
  ${CMAKE_CURRENT_LIST_DIR}/addfiles.cpp
  ${CMAKE_CURRENT_LIST_DIR}/dialogs.cpp
  ${CMAKE_CURRENT_LIST_DIR}/streamchoicepanel.cpp
  ${CMAKE_CURRENT_LIST_DIR}/tray.cpp
  ${CMAKE_CURRENT_LIST_DIR}/previewwindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/taskkeeper.cpp
  ${CMAKE_CURRENT_LIST_DIR}/notifier.cpp
)
set_target_properties(qv_shell_tasks PROPERTIES AUTOMOC ON)
target_include_directories(qv_shell_tasks PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_shell_tasks PUBLIC qv_tasks qv_media qv_ffmpeg_headers
                      Qt6::Core Qt6::Gui Qt6::Widgets Qt6::DBus)

# The window wires the controllers to its actions and widgets.
target_sources(qv_shell_window PRIVATE ${CMAKE_CURRENT_LIST_DIR}/taskcommands.cpp)
target_link_libraries(qv_shell_window PUBLIC qv_shell_tasks)

# English texts of this area.
qv_shell_translation(tasks ${CMAKE_CURRENT_LIST_DIR}/translations/tasks_en.ts)

# The desktop entry ("Open with") beside the program: packaging/CMakeLists.txt.
