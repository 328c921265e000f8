#pragma once
// The cross-origin fields every reply of the service carries, checked in one
// place for every kind of reply a test holds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace zandrel::test {

// Expects the five cross-origin fields on `reply`: anything with
// Header(name) (a reply read off the wire) or Get(name) (a writer's header
// fields), looked up by name in any case.
template <class Fields>
void ExpectCrossOrigin(const Fields& reply) {
  static constexpr std::string_view kWant[][2] = {
      {"access-control-allow-origin", "*"},
      {"access-control-allow-methods", "*"},
      {"access-control-allow-headers", "*"},
      {"access-control-expose-headers", "Access-Control-Allow-Headers, Token"},
      {"access-control-allow-credentials", "true"},
  };
  for (const auto& [name, value] : kWant) {
    if constexpr (requires { reply.Get(name); }) {
      EXPECT_EQ(reply.Get(name), value) << name;
    } else {
      EXPECT_EQ(reply.Header(std::string(name)), value) << name;
    }
  }
}

}  // namespace zandrel::test
