# Stages every page in the layout it is installed in (manN/page.N), with the
# project's version filled in, so the pages and their .so links can be linted
# exactly as they will be read.
set(REVOZAVOZ_MAN_DIR ${PROJECT_BINARY_DIR}/man)
# Where the tools' examples (the sample systemd unit) are installed.
include(GNUInstallDirs)
set(REVOZAVOZ_DOCDIR ${CMAKE_INSTALL_FULL_DOCDIR})

# Each of these names is a link to the page of its family.
set(revozavoz_man_links
  watchdog_get_fd:watchdog_register
  watchdog_release:watchdog_register
  watchdog_settimeout:watchdog_register
  watchdog_trigger:watchdog_register
  watchdog_poll:watchdog_wait
  watchdog_init_done:watchdog_init_start
)

file(GLOB revozavoz_man_sources CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/man/*.1 ${PROJECT_SOURCE_DIR}/man/*.3)
file(REMOVE_RECURSE ${REVOZAVOZ_MAN_DIR})
foreach(page IN LISTS revozavoz_man_sources)
  get_filename_component(name ${page} NAME)
  string(REGEX REPLACE ".*\\." "" section ${name})
  configure_file(${page} ${REVOZAVOZ_MAN_DIR}/man${section}/${name} @ONLY)
endforeach()
foreach(link IN LISTS revozavoz_man_links)
  string(REPLACE ":" ";" link ${link})
  list(GET link 0 name)
  list(GET link 1 target)
  file(WRITE ${REVOZAVOZ_MAN_DIR}/man3/${name}.3 ".so man3/${target}.3\n")
endforeach()

if(REVOZAVOZ_BUILD_TESTS)
  find_program(REVOZAVOZ_MANDOC mandoc REQUIRED)
  set(revozavoz_man_expect_sim "")
  if(TARGET revozavoz-sim)
    set(revozavoz_man_expect_sim revozavoz-sim)
  endif()
  add_test(NAME man_pages
    COMMAND ${PROJECT_SOURCE_DIR}/tests/man/check_man_pages.sh
            ${REVOZAVOZ_MANDOC} ${REVOZAVOZ_MAN_DIR} ${revozavoz_man_expect_sim})
endif()
