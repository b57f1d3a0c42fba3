# The volume and file controls read NTFS through libntfs-3g.
pkg_check_modules(NTFS3G REQUIRED IMPORTED_TARGET libntfs-3g)
target_link_libraries(platform PUBLIC PkgConfig::NTFS3G)
