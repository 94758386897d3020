// The method rows are found by name through their index sorted at compile time.
#include <gtest/gtest.h>

#include <string>

#include "protocol/method_rows.hpp"

namespace kestrom::host::methods {
namespace {

TEST(MethodRows, EveryRowIsFoundByItsNameAndNothingElseIs) {
  for (const MethodRow& row : kMethodRows) {
    EXPECT_EQ(method_row(row.name), &row) << row.name;
    // A name's neighbours in byte order are other methods or none.
    const std::string longer = std::string(row.name) + "x";
    const MethodRow* found = method_row(longer);
    EXPECT_TRUE(found == nullptr || found->name == longer) << longer;
    const std::string shorter(row.name.substr(0, row.name.size() - 1));
    found = method_row(shorter);
    EXPECT_TRUE(found == nullptr || found->name == shorter) << shorter;
  }
  for (const std::string_view unknown :
       {"", "\x01", "~~~", "status.snapshot ", "Status.snapshot"}) {
    EXPECT_EQ(method_row(unknown), nullptr) << unknown;
  }
}

}  // namespace
}  // namespace kestrom::host::methods
