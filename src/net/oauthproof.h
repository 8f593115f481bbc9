#pragma once
// Proof values for a browser sign-in: a PKCE pair (RFC 7636, method S256)
// plus a request identifier, and the nonce digest the page compares.

#include <map>
#include <string>
#include <string_view>

#include "core/error.h"

namespace corvida::net::oauthproof {

/// {"requestId", "codeVerifier", "codeChallenge"}: requestId and codeVerifier
/// are 32 independent random bytes each, Base64 URL-safe without padding (43
/// characters); codeChallenge is the same encoding of SHA-256(codeVerifier
/// text). Fails only when the system's random source fails. Thread-safe.
Result<std::map<std::string, std::string>> Generate();

/// The lower-case hexadecimal SHA-256 of `nonce` (64 characters). Thread-safe.
std::string HashNonce(std::string_view nonce);

/// SHA-256 of `text` as raw bytes (32 of them).
std::string Sha256(std::string_view text);

}  // namespace corvida::net::oauthproof
