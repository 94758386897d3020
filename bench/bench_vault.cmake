# The passphrase vault's unlock, beside the argon2 command.
if(TARGET kestrom_host_account)
  target_link_libraries(bench_vault PRIVATE kestrom_host_account)
endif()
