// The one translation unit that compiles Boost.Beast (BOOST_BEAST_SEPARATE_COMPILATION) and Asio's
// SSL layer; anything that uses either links orvina_loopback_https.
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
