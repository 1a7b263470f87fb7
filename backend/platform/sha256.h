#pragma once

#include <string>
#include <string_view>

namespace vantrel {

// SHA-256 of `bytes`, as its 32 raw bytes, computed by the system's own
// cryptography (OpenSSL's libcrypto on Linux, BCrypt on Windows) rather than
// by code of ours. Throws std::runtime_error when the system cannot.
std::string sha256(std::string_view bytes);

}  // namespace vantrel
