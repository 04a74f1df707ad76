# Queries per second answered by wardend against a bare echo peer, and wardend's resident size.
if(TARGET wardend)
  vela_bench(wardend_bench SOURCES wardend_bench.cpp LIBS libipc)
  add_dependencies(wardend_bench wardend)
endif()
