# Online services in the window: the advertisement widgets (the animated advertisement window and
# the picture of the "资源推荐" page) and the glue between the window and src/online.
find_package(Qt6 REQUIRED COMPONENTS Widgets)

add_library(qv_shell_ads STATIC
  ${CMAKE_CURRENT_LIST_DIR}/flashwindow.cpp
  ${CMAKE_CURRENT_LIST_DIR}/flashwindow.h
  ${CMAKE_CURRENT_LIST_DIR}/picads.cpp
  ${CMAKE_CURRENT_LIST_DIR}/picads.h
  ${CMAKE_CURRENT_LIST_DIR}/onlineservices.cpp
  ${CMAKE_CURRENT_LIST_DIR}/onlineservices.h
)
set_target_properties(qv_shell_ads PROPERTIES AUTOMOC ON)
target_include_directories(qv_shell_ads PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(qv_shell_ads PUBLIC qv_shell_window qv_online Qt6::Widgets)

# The window's destroy handler hands over to a pending update; the program runs the services.
target_link_libraries(qv_shell_window PUBLIC qv_online)
target_link_libraries(quorvia PRIVATE qv_shell_ads)
qv_shell_translation(ads ${CMAKE_CURRENT_LIST_DIR}/translations/ads_en.ts)
