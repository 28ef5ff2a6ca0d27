# find_package(TracerReader CONFIG): the imported target TracerReader::tracer_reader.
include("${CMAKE_CURRENT_LIST_DIR}/TracerReaderTargets.cmake")
