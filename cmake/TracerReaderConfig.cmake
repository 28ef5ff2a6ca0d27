# find_package(TracerReader CONFIG): the imported targets TracerReader::tracer_reader
# and, for the ranks of an MPI job, TracerReader::tracer_reader_mpi (whose users
# link MPI themselves: target_link_libraries(app PRIVATE TracerReader::tracer_reader_mpi MPI::MPI_C)).
include("${CMAKE_CURRENT_LIST_DIR}/TracerReaderTargets.cmake")
