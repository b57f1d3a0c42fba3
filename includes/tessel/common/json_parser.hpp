// Boost's JSON reader and writer of property trees. Its parser includes
// <boost/bind.hpp> and names the placeholders (_1, ...) unqualified, so they
// stay in the global namespace, as that header's note asks to say outright;
// include this one rather than <boost/property_tree/json_parser.hpp>, before
// any other header that may bring <boost/bind.hpp>.
#pragma once
#ifndef BOOST_BIND_GLOBAL_PLACEHOLDERS
#define BOOST_BIND_GLOBAL_PLACEHOLDERS
#endif
#include <boost/property_tree/json_parser.hpp>
