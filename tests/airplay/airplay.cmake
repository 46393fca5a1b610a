# The XML reader, writer and converters are checked against libxml2, expat, glibc iconv, the iconv
# tool and python3's codecs and plistlib.
find_package(LibXml2 REQUIRED)
find_package(EXPAT REQUIRED)
zz_test(test_airplay SOURCES_DIR ${CMAKE_CURRENT_LIST_DIR} DEPS airplay LibXml2::LibXml2 EXPAT::EXPAT)
# The fuzz targets also run inside the unit tests over their seed corpus and deterministic
# mutations; each entry point gets its own name there.
foreach(target reader writer converter)
  set(src ${CMAKE_CURRENT_LIST_DIR}/fuzz/fuzz_xml_${target}.cpp)
  target_sources(test_airplay PRIVATE ${src})
  set_source_files_properties(${src} PROPERTIES COMPILE_DEFINITIONS LLVMFuzzerTestOneInput=fuzzXml_${target})
endforeach()
target_compile_definitions(test_airplay PRIVATE
  ZZ_AIRPLAY_TEST_DIR="${CMAKE_CURRENT_LIST_DIR}" ZZ_AIRPLAY_BUILD_DIR="${CMAKE_BINARY_DIR}/testdata/airplay")
# The wire client runs against the receiver of tests/support (a python3 process on loopback).
target_link_libraries(test_airplay PRIVATE test_support)
