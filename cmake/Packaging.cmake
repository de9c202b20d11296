# Desktop integration and the Debian package: cmake --build build --target package
# (or cpack -G DEB in the build folder) writes quillmoor_<version>_amd64.deb.

# The window's icon is compiled in, so it shows however the program was started.
qt_add_resources(quillmoor quillmoor_icons
    PREFIX /icons
    BASE resources
    FILES resources/quillmoor-48.png resources/quillmoor-128.png resources/quillmoor-256.png)

# Software centres find the program through its metainfo, named after the desktop entry.
install(FILES resources/com.varnock.quillmoor.metainfo.xml DESTINATION share/metainfo)

# What Debian policy asks of every package: the licence in the machine-readable form, the
# changelog and the manual pages, compressed as dpkg does (gzip -9n: no name or time inside,
# so that two builds of one source give the same bytes).
set(quillmoor_doc ${PROJECT_BINARY_DIR}/package-doc)
set(quillmoor_gzipped)
foreach(source changelog quillmoor.1 quillmoor-cli.1)
    set(gzipped ${quillmoor_doc}/${source}.gz)
    add_custom_command(
        OUTPUT ${gzipped}
        COMMAND ${CMAKE_COMMAND} -E make_directory ${quillmoor_doc}
        COMMAND gzip -9n -c ${PROJECT_SOURCE_DIR}/resources/debian/${source} > ${gzipped}
        DEPENDS ${PROJECT_SOURCE_DIR}/resources/debian/${source})
    list(APPEND quillmoor_gzipped ${gzipped})
endforeach()
add_custom_target(quillmoor_package_doc ALL DEPENDS ${quillmoor_gzipped})
install(FILES resources/debian/copyright DESTINATION share/doc/quillmoor)
install(FILES ${quillmoor_doc}/changelog.gz DESTINATION share/doc/quillmoor
        RENAME changelog.Debian.gz)
install(FILES ${quillmoor_doc}/quillmoor.1.gz ${quillmoor_doc}/quillmoor-cli.1.gz
        DESTINATION share/man/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmoor)
set(CPACK_PACKAGE_VENDOR "Varnock Software")
set(CPACK_PACKAGE_CONTACT "Varnock Software <quillmoor@varnock.com>")
set(CPACK_DEBIAN_PACKAGE_HOMEPAGE "https://www.varnock.com/quillmoor/")
# The package's own revision of the upstream version: the program's 3.5 ships as 3.5-1.
set(CPACK_DEBIAN_PACKAGE_RELEASE 1)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Send files and chat directly with a peer")
set(CPACK_PACKAGE_DESCRIPTION
    "Quillmoor moves files of any size and short chat messages directly between
two computers over one TCP connection (port 8000), with no server in between:
on a local network or across a VPN. quillmoor-cli does the same from a
terminal or a script, on a machine without a desktop.")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
# dpkg-shlibdeps names the package of every shared library the program links.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# Every status line and row uses emoji, and names and chat may be Chinese, Japanese or Korean;
# without these fonts they show as empty boxes.
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "fonts-noto-color-emoji, fonts-noto-cjk, avahi-daemon") # avahi: peers on this network
include(CPack)
