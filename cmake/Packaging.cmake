# cmake --install puts the tools in bin/, tavimo-many's helper in
# libexec/tavimo/, their manuals (gzipped) in share/man/man1/ and the
# copyright, changelog, docs/cluster.md and the Slurm example in
# share/doc/tavimo/;
# cpack -G DEB turns the same into a Debian package that lintian accepts.
include(GNUInstallDirs)

# The package's maintainer, named in its control file and its changelog.
set(TAVIMO_MAINTAINER "tavimo developers <tavimo@example.org>" CACHE STRING
    "Maintainer of the Debian package, as \"Name <mail>\"")

# Debian ships manuals and changelogs gzipped, without a name or time stamp
# in the header (-n), so the package's bytes depend on its sources alone.
find_program(GZIP_PROGRAM gzip REQUIRED)
set(package_files_dir ${PROJECT_BINARY_DIR}/package-files)
configure_file(${PROJECT_SOURCE_DIR}/packaging/changelog.in ${package_files_dir}/changelog @ONLY)
set(gzipped_files)
foreach(source
    ${PROJECT_SOURCE_DIR}/docs/tavimo.1
    ${PROJECT_SOURCE_DIR}/docs/tavimo-many.1
    ${package_files_dir}/changelog)
  get_filename_component(name ${source} NAME)
  set(gzipped ${package_files_dir}/${name}.gz)
  add_custom_command(OUTPUT ${gzipped}
    COMMAND ${GZIP_PROGRAM} -n -9 -c ${source} > ${gzipped}
    DEPENDS ${source}
    VERBATIM)
  list(APPEND gzipped_files ${gzipped})
endforeach()
add_custom_target(package_files ALL DEPENDS ${gzipped_files})

install(TARGETS tavimo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(PROGRAMS ${PROJECT_BINARY_DIR}/tavimo-many DESTINATION ${CMAKE_INSTALL_BINDIR})
# tavimo-many finds it at ../libexec/tavimo from its own directory.
install(TARGETS tavimo-many-helper tavimo-many-tie RUNTIME DESTINATION ${CMAKE_INSTALL_LIBEXECDIR}/tavimo)
install(FILES ${package_files_dir}/tavimo.1.gz ${package_files_dir}/tavimo-many.1.gz
        DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
# The version has no Debian revision, so this is a native package, whose
# changelog Debian names changelog.gz.
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${package_files_dir}/changelog.gz
              ${PROJECT_SOURCE_DIR}/docs/cluster.md
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(FILES ${PROJECT_SOURCE_DIR}/examples/slurm/tavimo-array.sbatch
        DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME tavimo)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${TAVIMO_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "resize images by one ratio with bilinear interpolation")
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "tavimo reads an image in any format FreeImage reads, resizes it by one ratio\nwith its own exact bilinear interpolation and writes filtered.tif.\ntavimo-many resizes many images at once, each into a file of its own,\nby one ratio or to a width, a height or a box, and splits a job into\nshares for a cluster's job array.")
set(CPACK_DEBIAN_PACKAGE_SECTION graphics)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)

# The runtime libraries the binary links: FreeImage, the libtiff it shares
# with FreeImage, libseccomp for the decoder's sandbox, and the C and C++
# runtimes.
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "libfreeimage3 (>= 3.18.0), libtiff6 (>= 4.5.0), libseccomp2 (>= 2.5.4), libc6 (>= 2.36), libstdc++6 (>= 12), libgcc-s1")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
