#pragma once

#include <string>

namespace tavelin::py {

// The threshold as Engine's representation writes it: shortest round-trip
// digits, positional from 1e-4 up to below 1e16 (with at least one fraction
// digit), exponent notation outside, "inf" for infinity.
std::string format_threshold(double value);

}  // namespace tavelin::py
