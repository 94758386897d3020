# Run by `cmake --install`: the menu entry names the installed program, so it is written for the
# prefix given then, and installed into share/applications.
# In: KESTROM_DESKTOP_ENTRY_TEMPLATE, KESTROM_DESKTOP_ENTRY_MADE (where the entry is written),
#     KESTROM_INSTALL_BINDIR, KESTROM_INSTALL_DATADIR.
set(exec "${CMAKE_INSTALL_PREFIX}/${KESTROM_INSTALL_BINDIR}/kestrom-desktop")
# The desktop entry rules for Exec: a path holding a reserved character is quoted, with ", `, $
# and \ escaped inside the quotes; then the string rule of every value writes each backslash
# twice, and % is written %% so that it is not a field code.
string(REGEX MATCH "[] \t\n\"'\\><~|&;$*?#()`[]" reserved "${exec}")
if(NOT reserved STREQUAL "")
  string(REGEX REPLACE "([\"`$\\])" "\\\\\\1" exec "${exec}")
  set(exec "\"${exec}\"")
endif()
string(REPLACE "\\" "\\\\" exec "${exec}")
string(REPLACE "%" "%%" exec "${exec}")
set(KESTROM_DESKTOP_EXEC "${exec}")
configure_file("${KESTROM_DESKTOP_ENTRY_TEMPLATE}" "${KESTROM_DESKTOP_ENTRY_MADE}" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/${KESTROM_INSTALL_DATADIR}/applications"
  TYPE FILE FILES "${KESTROM_DESKTOP_ENTRY_MADE}")
