/*
 * Header fields are kept as offset and length spans into one growing buffer, so they survive its
 * reallocation, and lookups scan them in order. The rest collects a reply's status and body and
 * parses peer addresses.
 */
#include "platform/http/types.h"

#include <algorithm>

#include "platform/text.h"

namespace zandrel::http {

bool SameFieldName(std::string_view a, std::string_view b) {
  return text::EqualsIgnoringCase(a, b);
}

std::string_view Headers::Get(std::string_view name) const {
  for (const Field& f : fields_) {
    if (SameFieldName(Slice(f.name), name)) return Slice(f.value);
  }
  // An absent field and an empty value look alike here; Has tells them apart.
  return {};
}

bool Headers::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const Field& f) { return SameFieldName(Slice(f.name), name); });
}

void Headers::Set(std::string_view name, std::string_view value) {
  // The new field goes last, not in the old one's place.
  Del(name);
  Add(name, value);
}

Headers::Span Headers::Append(std::string_view bytes) {
  // Taken before the append: "Host" then "a" give {0, 4} and {4, 1}.
  const Span s{static_cast<std::uint32_t>(text_.size()), static_cast<std::uint32_t>(bytes.size())};
  text_.append(bytes);
  return s;
}

void Headers::Add(std::string_view name, std::string_view value) {
  const Span n = Append(name);
  fields_.push_back({n, Append(value)});
}

void Headers::Del(std::string_view name) {
  // The bytes of a removed field stay in the buffer until it is dropped.
  std::erase_if(fields_, [&](const Field& f) { return SameFieldName(Slice(f.name), name); });
}

std::string_view Request::Var(std::string_view name) const {
  for (const auto& [n, v] : vars) {
    // Unlike header names, case matters.
    if (n == name) return v;
  }
  return {};
}

void ResponseWriter::WriteHeader(int status) {
  if (status_ == 0) status_ = status;
}

void ResponseWriter::Write(std::string_view bytes) {
  // This fixes the status, so a later WriteHeader(404) is ignored.
  if (status_ == 0) status_ = 200;
  body_.append(bytes);
}

std::string ClientAddress(std::string_view remote) {
  if (!remote.empty() && remote.front() == '[') {
    auto close = remote.find(']');
    // "[::1]:5000" has close 4, giving "::1".
    if (close != std::string_view::npos) return std::string(remote.substr(1, close - 1));
  }
  // Without a colon, the whole text is returned.
  return std::string(remote.substr(0, remote.find(':')));
}

}  // namespace zandrel::http
