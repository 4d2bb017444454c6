// SHA-256 (FIPS 180-4) of a byte string: what identifies a firmware image to the user and in
// the log file, so two files of the same size can be told apart.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace upgrade {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest Sha256(const std::uint8_t* data, std::size_t length);
// The digest as 64 lower-case hexadecimal digits.
std::string Sha256Hex(const std::uint8_t* data, std::size_t length);

}  // namespace upgrade
