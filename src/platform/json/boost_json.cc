// The one translation unit that compiles Boost.JSON (Debian ships no compiled
// library for it).
#include <boost/json/src.hpp>
