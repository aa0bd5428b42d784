#pragma once
// Test-only: makes build_client_config() trust one more authority, given as PEM text.
// Lives in its own library that only test binaries link.

#include <string>

namespace qor_http::testing {

// Adds `pem` (one or more certificates) to every root store built from now on.
void trust_additionally(const std::string& pem);

// Forgets every authority added by trust_additionally().
void forget_additional();

// Same as forget_additional(); the name tests call in their tear-down.
inline void forget_trust() { forget_additional(); }

}  // namespace qor_http::testing
