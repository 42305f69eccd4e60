#pragma once

#include <string>
#include <vector>

// The elements in order with the separator between neighbours; "" for none.
// What the start logs of the client's arguments and the restore launch's
// command line are written with.
std::string joinStrings(const std::vector<std::string>& strings, const std::string& separator);
