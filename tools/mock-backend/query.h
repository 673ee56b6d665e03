// Query strings as browsers and the installer write them (form encoding).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kdr::mock {

using QueryParams = std::vector<std::pair<std::string, std::string>>;

// Splits "a=1&b=x+y" into its decoded pairs, in order; "+" is a space, %XX a byte.
QueryParams parseQuery(std::string_view query);

// Every value of `key`, in order.
std::vector<std::string> queryValues(const QueryParams& params, std::string_view key);

// Splits a request target into path and query (without the "?").
std::pair<std::string_view, std::string_view> splitTarget(std::string_view target);

}  // namespace kdr::mock
