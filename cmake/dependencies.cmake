# Every library comes from a Debian package installed by scripts/setup.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(Boost 1.81 REQUIRED CONFIG COMPONENTS url)
find_package(nlohmann_json 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(OpenSSL REQUIRED)
find_package(ICU REQUIRED COMPONENTS uc i18n)
pkg_check_modules(RE2 REQUIRED IMPORTED_TARGET re2)
# Agent files in TOML are read with toml++ (the Debian build is a shared library).
pkg_check_modules(TOMLPP REQUIRED IMPORTED_TARGET tomlplusplus)
# The desktop: GTK 3 window and panel, the Ayatana AppIndicator tray, libnotify balloons and
# the WebKitGTK web view. Only src/desktop includes their headers.
pkg_check_modules(GTK3 REQUIRED IMPORTED_TARGET gtk+-3.0)
pkg_check_modules(APPINDICATOR REQUIRED IMPORTED_TARGET ayatana-appindicator3-0.1)
pkg_check_modules(LIBNOTIFY REQUIRED IMPORTED_TARGET libnotify)
pkg_check_modules(WEBKIT REQUIRED IMPORTED_TARGET webkit2gtk-4.1)
# The service's allocator: a request allocates a few hundred small blocks, and glibc's malloc
# and free were a sixth of its instructions. mimalloc replaces them process-wide.
find_package(mimalloc 2 REQUIRED CONFIG)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)

# Asio and Beast are compiled once (src/net/asio_impl.cpp), not in every file that uses them.
add_library(tolvane_boost INTERFACE)
target_link_libraries(tolvane_boost INTERFACE Boost::headers Boost::url Threads::Threads)
target_compile_definitions(tolvane_boost INTERFACE
  BOOST_ASIO_SEPARATE_COMPILATION BOOST_BEAST_SEPARATE_COMPILATION
  BOOST_ASIO_NO_DEPRECATED BOOST_ASIO_HAS_CO_AWAIT)
