#pragma once
// Base64 in the two forms the program meets: the standard alphabet with "="
// padding (byte values in JSON documents) and the URL-safe alphabet without
// padding (encrypted records). Thread-safe.
//
// Decoding is strict: any character outside the alphabet (line breaks
// included) fails with "illegal base64 data at input byte <i>".

#include <string>
#include <string_view>

#include "core/error.h"

namespace corvida::base64 {

/// Standard alphabet ("+/"), padded with "=" to a multiple of 4.
std::string EncodeStd(std::string_view bytes);
/// Inverse of EncodeStd; the padding is required.
Result<std::string> DecodeStd(std::string_view text);

/// URL-safe alphabet ("-_"), no padding.
std::string EncodeRawURL(std::string_view bytes);
/// Inverse of EncodeRawURL; "=" is rejected, and so is a length that no
/// encoding produces (4k+1).
Result<std::string> DecodeRawURL(std::string_view text);

}  // namespace corvida::base64
