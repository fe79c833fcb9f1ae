// The preview through the fake engine: a cached picture from the disk, anything else from its thumbnail.
#include <gtest/gtest.h>

#include "cache_fixture.h"
#include "client/preview/preview.h"

namespace client {
namespace {

using testing::CacheTest;
using testing::WaitFor;

TEST_F(CacheTest, PreviewFromTheCacheOrTheThumbnail) {
  SetFiles({{"", "a.jpg", 1}, {"", "doc.pdf", 2, 0}, {"", "b.jpg", 3}});
  app_->cache.SetCachedCopy(0, "/c/用户 x/1.tmp");
  app_->cache.SetCachedCopy(1, "/c/2.tmp");
  struct Case {
    Value key;
    std::string src;
  };
  const Case cases[] = {
      {Value::Integer(0), "file:///c/用户 x/1.tmp"},
      {Value::Text("0"), "file:///c/用户 x/1.tmp"},
      {Value::Integer(1), "file://thumb/7-2"},  // cached, but not a picture: its thumbnail through the client
      {Value::Integer(2), "file://thumb/7-3"},  // a picture not cached yet
      {Value::Integer(3), ""},
      {Value::Integer(-1), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.src);
    engine_->CallHost("getFileByKey", {c.key});
    ASSERT_TRUE(WaitFor([&] { return app_->tasks.Running() == 0; }));
    EXPECT_EQ(Attribute("preview-img", "src"), c.src);
  }
  EXPECT_NE(Log().find("getFileByKey is image/c/用户 x/1.tmp"), std::string::npos);
  EXPECT_NE(Log().find("getFileByKey is not imagehttps://t.example/2"), std::string::npos);
}

}  // namespace
}  // namespace client
