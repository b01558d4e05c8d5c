# The print-spooler layer speaks to CUPS through libcups (Debian ships no cups.pc).
find_package(Cups REQUIRED)
target_link_libraries(tarnwick_core PUBLIC Cups::Cups)
# The raster a raster driver takes is written with libcupsimage's raster
# stream (libcupsimage2-dev).
find_library(CUPSIMAGE_LIBRARY NAMES cupsimage REQUIRED)
target_link_libraries(tarnwick_core PUBLIC ${CUPSIMAGE_LIBRARY})

# The render worker's system-call filters are built with libseccomp.
pkg_check_modules(SECCOMP REQUIRED IMPORTED_TARGET libseccomp)
target_link_libraries(tarnwick_core PUBLIC PkgConfig::SECCOMP)

# The machine's sleep is announced by systemd-logind on the system D-Bus.
find_package(Qt5 5.15 REQUIRED COMPONENTS DBus)
target_link_libraries(tarnwick_core PUBLIC Qt5::DBus)

# The print surface deflates page bands with ISA-L's igzip and scaled images
# with zlib as they are converted.
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
find_package(ZLIB REQUIRED)
target_link_libraries(tarnwick_core PUBLIC PkgConfig::ISAL ZLIB::ZLIB)
