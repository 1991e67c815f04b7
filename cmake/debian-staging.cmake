# Run by CPack on the files staged for the Debian package, before it packs
# them: makes of a plain install what Debian's policy asks of a package.
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}${CPACK_PACKAGING_INSTALL_PREFIX}")
if(NOT EXISTS "${root}/bin/vantor-upgrade")
  message(FATAL_ERROR "debian-staging: no program staged under ${root}")
endif()

# Stripped as Debian's own packages are: no symbols, and no compiler notes
# (.comment) either, which a plain strip leaves.
execute_process(COMMAND "${CPACK_VANTOR_STRIP}" --remove-section=.comment --remove-section=.note
                        "${root}/bin/vantor-upgrade"
                COMMAND_ERROR_IS_FATAL ANY)

# Compressed at the highest level, without a name or a time in the header,
# so that the same sources give the same package.
function(vantor_gzip file)
  file(REMOVE "${file}.gz")
  execute_process(COMMAND gzip -9n "${file}" COMMAND_ERROR_IS_FATAL ANY)
endfunction()
vantor_gzip("${root}/${CPACK_VANTOR_MANDIR}/man1/vantor-upgrade.1")

# file(COPY), not file(INSTALL): CPack still has DESTDIR set, which the
# latter would put in front of these paths once more.
set(doc "${root}/share/doc/${CPACK_PACKAGE_NAME}")
set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
file(COPY "${CPACK_VANTOR_DEBIAN_DIR}/copyright" "${CPACK_VANTOR_DEBIAN_DIR}/changelog"
     DESTINATION "${doc}" FILE_PERMISSIONS ${readable})
# A package whose version has no Debian revision is its own upstream: its
# changelog is changelog.gz, not changelog.Debian.gz.
vantor_gzip("${doc}/changelog")
if(EXISTS "${CPACK_VANTOR_OVERRIDES}")
  set(overrides "${root}/share/lintian/overrides")
  file(COPY "${CPACK_VANTOR_OVERRIDES}" DESTINATION "${overrides}" FILE_PERMISSIONS ${readable})
  file(RENAME "${overrides}/lintian-overrides" "${overrides}/${CPACK_PACKAGE_NAME}")
endif()
