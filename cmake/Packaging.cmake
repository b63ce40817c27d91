# cmake --install puts the tool in bin/ and its manual in share/man/man1/;
# cpack -G DEB turns the same into a Debian package.
include(GNUInstallDirs)
install(TARGETS tavimo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/tavimo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavimo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "tavimo developers <tavimo@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "resize an image by one ratio with bilinear interpolation")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tavimo reads an image in any format FreeImage reads, resizes it by one ratio\n with its own exact bilinear interpolation and writes filtered.tif.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)

# The runtime libraries the binary links: FreeImage, the libtiff it shares
# with FreeImage, libseccomp for the decoder's sandbox, and the C and C++
# runtimes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libfreeimage3 (>= 3.18.0), libtiff6 (>= 4.5.0), libseccomp2 (>= 2.5.4), libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
