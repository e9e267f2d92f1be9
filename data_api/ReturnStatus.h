#pragma once

#include <string>

namespace DataAPI {

// Outcome code of an analysis; files store it as its text.
using ReturnStatus = int;

// Text of a status code; codes outside 0..8 (negative ones included) give
// "Unknown error".
std::string ReturnStatusText(ReturnStatus status);

}  // namespace DataAPI
