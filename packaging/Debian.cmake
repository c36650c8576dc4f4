# The Debian package, made by `cpack -G DEB` in a tree configured with
# -DKORVALEN_PACKAGE=ON -DCMAKE_INSTALL_PREFIX=/usr (scripts/package does both, and runs
# lintian on the result).
if(NOT CMAKE_INSTALL_PREFIX STREQUAL "/usr")
    message(FATAL_ERROR "The Debian package installs into /usr: configure with "
                        "-DCMAKE_INSTALL_PREFIX=/usr (the programs tell an installed copy by it)")
endif()

# Debian's own files in /usr/share/doc/korvalen: the package's changelog (its first entry
# names the version, which must be the project's, and the maintainer) and the copyright.
set(doc ${CMAKE_INSTALL_DATADIR}/doc/korvalen)
file(STRINGS changelog changelog_lines)
list(GET changelog_lines 0 changelog_head)
if(NOT changelog_head MATCHES "^korvalen \\(${PROJECT_VERSION}\\) ")
    message(FATAL_ERROR "packaging/changelog does not begin with version ${PROJECT_VERSION}")
endif()
list(FILTER changelog_lines INCLUDE REGEX "^ -- ")
list(GET changelog_lines 0 changelog_trailer)
string(REGEX REPLACE "^ -- (.*>)  .*$" "\\1" maintainer "${changelog_trailer}")
add_custom_command(OUTPUT changelog.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${CMAKE_CURRENT_SOURCE_DIR}/changelog changelog
    COMMAND gzip -9 -n -f changelog
    DEPENDS changelog
    VERBATIM)
add_custom_target(korvalen-changelog ALL DEPENDS changelog.gz)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz copyright DESTINATION ${doc})

# Run-time dependencies that no link shows, each the package owning the file the programs
# load: Qt's SQL drivers and its X11 platform plugin, Qt's Russian translation of its
# dialogs, and the ODBC drivers the README names. What the executables link is added by
# dpkg-shlibdeps (CPACK_DEBIAN_PACKAGE_SHLIBDEPS), with versions.
function(korvalen_owner file out)
    execute_process(COMMAND dpkg-query -S "${file}"
        OUTPUT_VARIABLE owner RESULT_VARIABLE status ERROR_QUIET)
    # "libqt6sql6-sqlite:amd64: /usr/lib/…/libqsqlite.so": the first package, no architecture.
    if(NOT status EQUAL 0 OR NOT owner MATCHES "^([^:, ]+)")
        message(FATAL_ERROR "No installed package holds ${file}: install it first "
                            "(scripts/deps package)")
    endif()
    set(${out} ${CMAKE_MATCH_1} PARENT_SCOPE)
endfunction()

function(korvalen_target_owners out)
    set(owners)
    foreach(target IN LISTS ARGN)
        get_target_property(file ${target} LOCATION)
        korvalen_owner("${file}" owner)
        list(APPEND owners ${owner})
    endforeach()
    set(${out} ${owners} PARENT_SCOPE)
endfunction()

# An ODBC driver by the name odbcinst.ini registers it under; a bare file name is looked
# for in unixODBC's driver folder.
function(korvalen_odbc_owner driver out)
    execute_process(COMMAND odbcinst -q -d -n "${driver}"
        OUTPUT_VARIABLE entry RESULT_VARIABLE status ERROR_QUIET)
    if(NOT status EQUAL 0 OR NOT entry MATCHES "\nDriver=([^\n]+)")
        message(FATAL_ERROR "The ODBC driver \"${driver}\" is not installed: install it first "
                            "(scripts/deps package)")
    endif()
    set(file ${CMAKE_MATCH_1})
    if(NOT IS_ABSOLUTE "${file}")
        set(file "*/odbc/${file}")
    endif()
    korvalen_owner("${file}" owner)
    set(${out} ${owner} PARENT_SCOPE)
endfunction()

# The drivers of the three database routes: the programs cannot open any of them without.
# A plugin whose package the programs link anyway (the X11 plugin lives in Qt's GUI
# library's package) is left to dpkg-shlibdeps, which names that package with its version.
# Qt describes each plugin in a package of its own beside its module's.
foreach(plugin QSQLiteDriverPlugin QPSQLDriverPlugin QODBCDriverPlugin)
    find_package(Qt6${plugin} CONFIG REQUIRED HINTS ${Qt6Sql_DIR})
endforeach()
find_package(Qt6QXcbIntegrationPlugin CONFIG REQUIRED HINTS ${Qt6Gui_DIR})
korvalen_target_owners(linked Qt6::Core Qt6::Gui Qt6::Widgets Qt6::Sql)
korvalen_target_owners(plugins
    Qt6::QSQLiteDriverPlugin Qt6::QPSQLDriverPlugin Qt6::QODBCDriverPlugin
    Qt6::QXcbIntegrationPlugin)
list(REMOVE_DUPLICATES plugins)
list(REMOVE_ITEM plugins ${linked})
# Without the translation the standard dialogs' buttons are in English; without FreeTDS
# the SQL Server providers (the original's database) cannot connect: both are wanted by
# nearly every user, so Recommends (apt installs them unless told not to). psqlODBC and
# the SQLite ODBC driver only serve MSDASQL routes to databases the programs also reach
# natively: Suggests.
korvalen_owner("${QT6_INSTALL_PREFIX}/${QT6_INSTALL_TRANSLATIONS}/qtbase_ru.qm" translation)
korvalen_odbc_owner("FreeTDS" freetds)
korvalen_odbc_owner("PostgreSQL Unicode" psqlodbc)
korvalen_odbc_owner("SQLite3" sqliteodbc)

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME korvalen)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${maintainer}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${maintainer}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT) # korvalen_<version>_<architecture>.deb
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "keeps files in a BLOB column of a database table")
set(CPACK_PACKAGE_DESCRIPTION
    "Korvalen stores files inside the records of one database table: a filter\n"
    "column names the records, a BLOB column holds a file's content, compressed\n"
    "with zlib or not, and a file-name column its name. Pick a record, upload a\n"
    "file into it or download the stored content into a file. SQLite, PostgreSQL\n"
    "and, through ODBC, SQL Server (FreeTDS) and other ODBC data sources.\n"
    "\n"
    "The package holds the desktop program korvalen and its command-line twin\n"
    "korvalen-cli for scripts and scheduled jobs. Their interface is in Russian.")
string(JOIN "" CPACK_PACKAGE_DESCRIPTION ${CPACK_PACKAGE_DESCRIPTION})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
string(REPLACE ";" ", " CPACK_DEBIAN_PACKAGE_DEPENDS "${plugins}")
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "${translation}, ${freetds}")
set(CPACK_DEBIAN_PACKAGE_SUGGESTS "${psqlodbc}, ${sqliteodbc}")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
