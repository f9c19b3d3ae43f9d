# The project's version (CMakeLists.txt's project()) is the one the page client's package gives:
# web/package.json's "version". Usage: cmake -DSOURCE_DIR=DIR -DVERSION=X.Y.Z -P version_test.cmake
file(READ "${SOURCE_DIR}/web/package.json" _json)
string(JSON _version ERROR_VARIABLE _error GET "${_json}" version)
if(_error)
  message(FATAL_ERROR "web/package.json: ${_error}")
endif()
if(NOT _version STREQUAL VERSION)
  message(FATAL_ERROR "web/package.json's version is ${_version}, the project's (CMakeLists.txt) ${VERSION}")
endif()
