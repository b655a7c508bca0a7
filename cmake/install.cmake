# What `cmake --install` puts where (GNU layout), and the Debian package CPack
# makes of it. The program finds its shipped files beside itself
# (<bindir>/../share/zolanfs), so the whole tree may be moved.
set(ZOLANFS_PACKAGING ${PROJECT_SOURCE_DIR}/packaging)

install(TARGETS zolanfs RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/static/index.html DESTINATION ${CMAKE_INSTALL_DATADIR}/zolanfs/static)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/static/static DESTINATION ${CMAKE_INSTALL_DATADIR}/zolanfs/static)
install(FILES ${ZOLANFS_PACKAGING}/web.json DESTINATION ${CMAKE_INSTALL_DATADIR}/zolanfs)

configure_file(${ZOLANFS_PACKAGING}/zolanfs.service.in ${PROJECT_BINARY_DIR}/packaging/zolanfs.service @ONLY)
configure_file(${ZOLANFS_PACKAGING}/zolanfs.desktop.in ${PROJECT_BINARY_DIR}/packaging/zolanfs.desktop @ONLY)
# systemd looks for user units under the prefix's lib/, never under a
# multiarch libdir.
install(FILES ${PROJECT_BINARY_DIR}/packaging/zolanfs.service DESTINATION lib/systemd/user)
install(FILES ${PROJECT_BINARY_DIR}/packaging/zolanfs.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
install(FILES ${ZOLANFS_PACKAGING}/zolanfs.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_PACKAGE_NAME zolanfs)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_VENDOR "zolanfs developers")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "mounts a cloud-drive account as a local drive")
set(CPACK_PACKAGE_DESCRIPTION
    "zolanfs mounts one user's cloud-drive account as a local drive through FUSE, with a page in the browser to sign in, mount the drive and follow uploads. It runs as a systemd user service or from the desktop.")
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "zolanfs developers <zolanfs@localhost>")
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "fuse3")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "xdg-utils")
include(CPack)
