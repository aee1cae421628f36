/*
 * Checks that wrapping puts text around an error's message while its kind and system code stay,
 * and that Result and Status hold either success or an error.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace horolin::base {
namespace {

Result<int> Half(int v) {
  if (v % 2 != 0) return Errorf("odd value %d", v);
  return v / 2;
}

TEST(Error, WrapPlacesInnerWhereTheFormatSays) {
  const Error inner("open x: no such file or directory", ErrorKind::NotExist, 2);
  const Error a = Wrap(inner, Sprintf("line %d: ", 7));
  EXPECT_EQ(a.Message(), "line 7: open x: no such file or directory");
  EXPECT_TRUE(a.Is(ErrorKind::NotExist));
  EXPECT_EQ(a.SysCode(), 2);
  // The optional third argument follows the inner message, as the second precedes it.
  const Error b = Wrap(Error("access denied"), "connect SCM: ", " (run as Administrator)");
  EXPECT_EQ(b.Message(), "connect SCM: access denied (run as Administrator)");
}

TEST(Result, CarriesValueOrError) {
  auto ok = Half(4);
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "odd value 3");
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  // Assigning an Error turns a successful Status into a failed one.
  s = Error("x");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.error().Message(), "x");
}

}  // namespace
}  // namespace horolin::base
