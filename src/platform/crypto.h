#pragma once
// The cryptography the agent uses, behind plain types: the operating system's
// secure random generator, OpenSSL's SHA-256 and constant-time comparison,
// and crypt(3) for password hashes. No other file includes their headers.
//
// Every function may be called from any thread at once.
#include <span>
#include <string>
#include <string_view>

namespace zandrel::crypto {

// Fills `out` from the operating system's secure generator (getrandom).
// Aborts the process when the generator fails: nothing that needs secure
// randomness may go on with guessable bytes.
void RandomBytes(std::span<unsigned char> out);

// The lowercase hexadecimal SHA-256 of `data` (64 characters). Aborts the
// process when libcrypto has no SHA-256.
std::string Sha256Hex(std::string_view data);

// True when `password` hashes to the crypt(3) hash `hash` ("$6$..." SHA-512,
// "$y$..." yescrypt, or any other form the system's crypt(3) knows), the
// results compared in constant time. False for a hash crypt(3) cannot use.
// crypt(3) reads C strings: text after a NUL in either argument is not seen,
// so callers refuse such input first.
bool PasswordMatches(const std::string& password, const std::string& hash);

// The SHA-512 crypt(3) hash ("$6$<salt>$...") of `password` with a fresh
// random salt and the default rounds; empty text when crypt(3) fails or the
// password holds a NUL (which crypt(3) would cut it at). Takes milliseconds:
// keep it off the I/O threads.
std::string Sha512Crypt(std::string_view password);

// True when `a` and `b` are equal, in time that depends only on their
// lengths (for digests of secrets).
bool SameText(std::string_view a, std::string_view b);

}  // namespace zandrel::crypto
