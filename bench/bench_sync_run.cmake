# The sync run talks to the in-process fake service, a test fixture: built only with the tests.
if(TARGET kestrom_fake_transport)
  target_link_libraries(bench_sync_run PRIVATE kestrom_fake_transport)
else()
  set_target_properties(bench_sync_run PROPERTIES EXCLUDE_FROM_ALL ON)
endif()
