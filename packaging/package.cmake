# Install layout and the Debian package (scripts/package.sh runs CPack).
#
#   /usr/bin/zandrel, /usr/bin/lockbox
#   /etc/zandrel/zandrel.yaml          conffile, root:zandrel 0640 (postinst)
#   /lib/systemd/system/zandrel.service
#   /usr/share/zandrel/schema.sql, token.sql, scim.sql
#   /usr/share/man/man8/zandrel.8.gz, /usr/share/man/man1/lockbox.1.gz
#   /usr/share/doc/zandrel/            copyright, changelog.gz, README.md
#
# `install` does not build everything first (tests and benchmarks are not
# installed): scripts/package.sh builds zandrel and lockbox, then runs CPack.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

set(ZANDREL_PACKAGE_VERSION "1.0.0" CACHE STRING "Version of the Debian package")
set(ZANDREL_PACKAGE_MAINTAINER "zandrel developers <dev@zandrel.invalid>")
set(pkg_dir ${CMAKE_BINARY_DIR}/packaging)

# The packaged settings: the shipped file with its logs under /var/log/zandrel
# (the unit's LogsDirectory).
file(READ ${CMAKE_SOURCE_DIR}/etc/zandrel.yaml settings)
string(REGEX REPLACE "\n  file: [^ \n]+" "\n  file: /var/log/zandrel/zandrel.log" packaged "${settings}")
if(packaged STREQUAL settings)
  message(FATAL_ERROR "etc/zandrel.yaml: no logger.file line to point at /var/log/zandrel")
endif()
file(WRITE ${pkg_dir}/zandrel.yaml "${packaged}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/etc/zandrel.yaml)

# The changelog of a native package, dated by SOURCE_DATE_EPOCH when set.
string(TIMESTAMP ZANDREL_PACKAGE_DATE "%a, %d %b %Y %H:%M:%S +0000" UTC)
configure_file(${CMAKE_SOURCE_DIR}/packaging/debian/changelog.in ${pkg_dir}/changelog @ONLY)
find_program(GZIP gzip REQUIRED)
execute_process(COMMAND ${GZIP} -9nf ${pkg_dir}/changelog RESULT_VARIABLE gzip_rc)
if(NOT gzip_rc EQUAL 0)
  message(FATAL_ERROR "gzip of the package changelog failed")
endif()
# The manual pages, kept as roff in man/ and compressed here like the changelog.
set(ZANDREL_MAN_PAGES zandrel.8 lockbox.1)
foreach(page ${ZANDREL_MAN_PAGES})
  configure_file(${CMAKE_SOURCE_DIR}/man/${page} ${pkg_dir}/man/${page} COPYONLY)
  execute_process(COMMAND ${GZIP} -9nf ${pkg_dir}/man/${page} RESULT_VARIABLE gzip_rc)
  if(NOT gzip_rc EQUAL 0)
    message(FATAL_ERROR "gzip of the manual page ${page} failed")
  endif()
endforeach()
file(WRITE ${pkg_dir}/conffiles "/etc/zandrel/zandrel.yaml\n")
foreach(script postinst prerm postrm)
  file(COPY ${CMAKE_SOURCE_DIR}/packaging/debian/${script} DESTINATION ${pkg_dir}
       FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                        WORLD_READ WORLD_EXECUTE)
endforeach()

install(TARGETS zandrel lockbox RUNTIME DESTINATION bin)
install(FILES ${pkg_dir}/zandrel.yaml DESTINATION /etc/zandrel
        PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ)
install(FILES ${CMAKE_SOURCE_DIR}/etc/zandrel.service DESTINATION /lib/systemd/system)
install(FILES ${CMAKE_SOURCE_DIR}/db/schema.sql ${CMAKE_SOURCE_DIR}/db/token.sql
              ${CMAKE_SOURCE_DIR}/db/scim.sql
        DESTINATION share/zandrel)
foreach(page ${ZANDREL_MAN_PAGES})
  string(REGEX REPLACE ".*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${pkg_dir}/man/${page}.gz DESTINATION share/man/man${section})
endforeach()
install(FILES ${CMAKE_SOURCE_DIR}/packaging/debian/copyright ${pkg_dir}/changelog.gz
              ${CMAKE_SOURCE_DIR}/README.md
        DESTINATION share/doc/zandrel)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME zandrel)
set(CPACK_PACKAGE_VERSION ${ZANDREL_PACKAGE_VERSION})
set(CPACK_PACKAGE_CONTACT ${ZANDREL_PACKAGE_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZANDREL_PACKAGE_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "adduser")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "agent between an identity platform and a user database")
# The extended description; CPack puts the summary first and indents lines.
set(CPACK_DEBIAN_PACKAGE_DESCRIPTION
    "zandrel is an HTTP/JSON agent between a central identity platform and the
MySQL or MariaDB database in which a network-management product keeps its
users and groups: logins with tokens, single-sign-on tickets, accounts and
roles, each operation audited in the database.

The package also holds lockbox, a tool that encrypts and decrypts files in
the format of openssl enc with AES-128-ECB, and a systemd unit.")
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${pkg_dir}/postinst ${pkg_dir}/prerm ${pkg_dir}/postrm
                                       ${pkg_dir}/conffiles)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_PACKAGE_FILE_NAME_DEFAULT ON)
set(CPACK_OUTPUT_FILE_PREFIX ${CMAKE_BINARY_DIR}/package)
include(CPack)
