// The one translation unit that compiles Asio, its SSL layer and Beast for the whole kit.
// GCC 12 flags Beast's parser optionals as maybe-uninitialized at -O2 (they are set before
// use); the warning is off for this unit only.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
