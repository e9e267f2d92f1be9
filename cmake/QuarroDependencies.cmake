# Third-party libraries, all from Debian 12 packages (scripts/install-deps.sh).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)

set(Boost_NO_WARN_NEW_VERSIONS ON)
find_package(Boost 1.74 REQUIRED COMPONENTS
  program_options log log_setup filesystem system thread chrono atomic
  date_time iostreams timer random)

find_package(ZLIB REQUIRED)
find_package(CURL REQUIRED)
find_package(nlohmann_json 3 REQUIRED)

# HDF5: Debian's serial build, C library plus the high-level library.
find_package(HDF5 REQUIRED COMPONENTS C HL)
add_library(quarro_hdf5 INTERFACE)
target_include_directories(quarro_hdf5 SYSTEM INTERFACE ${HDF5_INCLUDE_DIRS})
target_link_libraries(quarro_hdf5 INTERFACE ${HDF5_HL_LIBRARIES} ${HDF5_C_LIBRARIES})
target_compile_definitions(quarro_hdf5 INTERFACE ${HDF5_DEFINITIONS})

pkg_check_modules(ZMQ REQUIRED IMPORTED_TARGET libzmq)

find_path(RAPIDJSON_INCLUDE_DIR rapidjson/document.h REQUIRED)
add_library(quarro_rapidjson INTERFACE)
target_include_directories(quarro_rapidjson SYSTEM INTERFACE ${RAPIDJSON_INCLUDE_DIR})

# CBLAS: OpenBLAS, named explicitly so the generic libblas alternative
# (possibly the slow reference BLAS) is never picked up. The threaded build,
# because only it may be called from several threads at once; the vector
# maths layer keeps it to one BLAS thread per call. The cache names say
# "pthread" so that a build folder configured against another build finds
# the library again instead of keeping the old one.
find_path(OPENBLAS_PTHREAD_INCLUDE_DIR cblas.h
  PATHS /usr/include/x86_64-linux-gnu/openblas-pthread NO_DEFAULT_PATH REQUIRED)
find_library(OPENBLAS_PTHREAD_LIBRARY openblas
  PATHS /usr/lib/x86_64-linux-gnu/openblas-pthread NO_DEFAULT_PATH REQUIRED)
add_library(quarro_cblas INTERFACE)
target_include_directories(quarro_cblas SYSTEM INTERFACE ${OPENBLAS_PTHREAD_INCLUDE_DIR})
target_link_libraries(quarro_cblas INTERFACE ${OPENBLAS_PTHREAD_LIBRARY})

find_path(SLEEF_INCLUDE_DIR sleef.h REQUIRED)
find_library(SLEEF_LIBRARY sleef REQUIRED)
add_library(quarro_sleef INTERFACE)
target_include_directories(quarro_sleef SYSTEM INTERFACE ${SLEEF_INCLUDE_DIR})
target_link_libraries(quarro_sleef INTERFACE ${SLEEF_LIBRARY})

find_path(MINIMAP2_INCLUDE_DIR minimap.h REQUIRED)
find_library(MINIMAP2_LIBRARY NAMES minimap2 libminimap2.a REQUIRED)
add_library(quarro_minimap2 INTERFACE)
target_include_directories(quarro_minimap2 SYSTEM INTERFACE ${MINIMAP2_INCLUDE_DIR})
target_link_libraries(quarro_minimap2 INTERFACE ${MINIMAP2_LIBRARY} ZLIB::ZLIB Threads::Threads m)

if(QUARRO_BUILD_TESTS)
  find_package(GTest REQUIRED)
  include(GoogleTest)
endif()
if(QUARRO_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
