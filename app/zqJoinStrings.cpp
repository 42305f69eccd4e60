/*
 * Hands the work to Boost's string-algorithm join, unchanged.
 */
#include "app/zqJoinStrings.h"

#include <boost/algorithm/string/join.hpp>

std::string joinStrings(const std::vector<std::string>& strings, const std::string& separator)
{
    return boost::algorithm::join(strings, separator);
}
