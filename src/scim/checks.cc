/*
 * Checks texts on their raw UTF-8 bytes, before anything is stored; CheckName looks for control
 * characters first, so a text that fails both tests is reported for those and not for its length.
 */
#include "scim/checks.h"

namespace zandrel::scim::service {

bool HasControl(std::string_view text) {
  // C2 as the last byte has no partner to look at and is passed over.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return true;
    // U+0080 to U+009F are C2 80 to C2 9F.
    if (c == 0xc2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
  }
  return false;
}

// Malformed UTF-8 is counted, not refused: each byte of another form than 10xxxxxx adds one, so
// "é" (C3 A9) gives 1.
std::size_t Chars(std::string_view text) {
  std::size_t n = 0;
  for (const char ch : text) {
    if ((static_cast<unsigned char>(ch) & 0xc0) != 0x80) ++n;  // not a continuation byte
  }
  return n;
}

std::optional<scim::Error> CheckLength(std::string_view attribute, std::string_view text,
                                       std::size_t limit) {
  if (Chars(text) <= limit) return std::nullopt;
  return scim::BadRequest(scim::kInvalidValue, std::string(attribute) + " holds at most " +
                                                   std::to_string(limit) + " characters");
}

std::optional<scim::Error> CheckName(std::string_view attribute, std::string_view text,
                                     std::size_t limit) {
  if (HasControl(text)) {
    return scim::BadRequest(scim::kInvalidValue,
                            std::string(attribute) + " must not hold control characters");
  }
  return CheckLength(attribute, text, limit);
}

// Copies the id out of the request; only control characters are refused here, not its length.
scim::ScimResult<std::string> RouteId(const http::Request& r) {
  std::string id(r.Var("id"));
  if (HasControl(id)) {
    return scim::BadRequest(scim::kInvalidValue, "the id must not hold control characters");
  }
  return id;
}

}  // namespace zandrel::scim::service
