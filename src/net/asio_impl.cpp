// The one translation unit that compiles Asio and Beast; every other file only includes
// their headers (separate compilation keeps the per-file build time down).
#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
