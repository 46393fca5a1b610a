find_package(LibXml2 REQUIRED)
find_package(EXPAT REQUIRED)
target_link_libraries(bench_xml PRIVATE airplay LibXml2::LibXml2 EXPAT::EXPAT benchmark::benchmark)
