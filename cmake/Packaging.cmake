# Desktop integration and the Debian package: cmake --build build --target package
# (or cpack -G DEB in the build folder) writes quillmoor_<version>_amd64.deb.

# The window's icon is compiled in, so it shows however the program was started.
qt_add_resources(quillmoor quillmoor_icons
    PREFIX /icons
    BASE resources
    FILES resources/quillmoor-48.png resources/quillmoor-128.png resources/quillmoor-256.png)

# Software centres find the program through its metainfo, named after the desktop entry.
install(FILES resources/com.varnock.quillmoor.metainfo.xml DESTINATION share/metainfo)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoor)
set(CPACK_PACKAGE_VENDOR "Varnock Software")
set(CPACK_PACKAGE_CONTACT "Varnock Software")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Send files and chat directly with a peer")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmoor moves files of any size and short chat messages directly between two computers
over one TCP connection (port 8000), with no server in between: on a local network or across
a VPN. quillmoor-cli does the same from a terminal or a script, on a machine without a
desktop.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps names the package of every shared library the program links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every status line and row uses emoji; without a colour emoji font they show as empty boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, avahi-daemon") # avahi: peers on this network
include(CPack)
