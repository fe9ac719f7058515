# Every dependency is a Debian 12 package installed by scripts/setup.sh.

find_package(Threads REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG)
find_package(nlohmann_json 3.10 REQUIRED)
find_package(OpenSSL REQUIRED)

# Boost.Asio is compiled once, in Sources/Platform/Async/AsioImpl.cpp.
add_library(quva_asio INTERFACE)
target_link_libraries(quva_asio INTERFACE Boost::headers Threads::Threads)
target_compile_definitions(quva_asio INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED
  BOOST_ASIO_DISABLE_BOOST_REGEX)

# libyuv: Debian's package ships no pkg-config file.
find_path(LIBYUV_INCLUDE_DIR libyuv.h REQUIRED)
find_library(LIBYUV_LIBRARY yuv REQUIRED)
add_library(quva_libyuv INTERFACE)
target_include_directories(quva_libyuv SYSTEM INTERFACE ${LIBYUV_INCLUDE_DIR})
target_link_libraries(quva_libyuv INTERFACE ${LIBYUV_LIBRARY})

# OpenCV's dense optical flow (video) over its core: Debian's development packages of the two modules
# ship neither a pkg-config file nor a CMake package.
find_path(OPENCV_INCLUDE_DIR opencv2/video/tracking.hpp PATH_SUFFIXES opencv4 REQUIRED)
find_library(OPENCV_CORE_LIBRARY opencv_core REQUIRED)
find_library(OPENCV_VIDEO_LIBRARY opencv_video REQUIRED)
add_library(quva_opencv INTERFACE)
target_include_directories(quva_opencv SYSTEM INTERFACE ${OPENCV_INCLUDE_DIR})
target_link_libraries(quva_opencv INTERFACE ${OPENCV_VIDEO_LIBRARY} ${OPENCV_CORE_LIBRARY})

find_package(PkgConfig REQUIRED)
pkg_check_modules(QUVA_SWRESAMPLE REQUIRED IMPORTED_TARGET libswresample libavutil)
pkg_check_modules(QUVA_TURBOJPEG REQUIRED IMPORTED_TARGET libturbojpeg)
pkg_check_modules(QUVA_AVCODEC REQUIRED IMPORTED_TARGET libavcodec libavutil)
# Container probing (video sizes for the storage logs) and Unicode character classes (file names).
pkg_check_modules(QUVA_AVFORMAT REQUIRED IMPORTED_TARGET libavformat libavutil)
pkg_check_modules(QUVA_ICU_UC REQUIRED IMPORTED_TARGET icu-uc)

# Cairo: the view kit's drawing.
pkg_check_modules(QUVA_CAIRO REQUIRED IMPORTED_TARGET cairo)
