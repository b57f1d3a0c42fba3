# The GTK view of the dialog model (platform/ui/gtk), built where GTK 3 is
# installed: platform_ui_gtk.
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(GTK3 QUIET IMPORTED_TARGET gtk+-3.0)
endif()
if(GTK3_FOUND)
  file(GLOB ui_gtk_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/ui/gtk/*.cpp)
  add_library(platform_ui_gtk STATIC ${ui_gtk_sources})
  target_link_libraries(platform_ui_gtk PUBLIC platform PkgConfig::GTK3)
endif()
