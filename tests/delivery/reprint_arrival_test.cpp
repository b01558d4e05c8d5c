// The header members that make an upload a free reprint.
#include <gtest/gtest.h>

#include <string>

#include "delivery/transfer_state.h"

namespace {

std::string pagesHeader(const std::string& pages) {
  return "{\"freeReprint\":true,\"reprintPages\":\"" + pages + "\"}";
}

TEST(ReprintHeaderFields, OnlyTheTopLevelLiteralTrueOfAnObjectCounts) {
  std::string e256;
  for (int i = 0; i < 256; ++i) e256 += "\xC3\xA9";  // 512 bytes, 256 characters
  struct Case {
    std::string header;
    bool reprint;
    std::string pages;
  };
  const Case cases[] = {
      {R"({"freeReprint":true,"reprintPages":"1-3,5","printSettings":{"freeReprint":false,"reprintPages":"9"}})", true,
       "1-3,5"},
      {R"({"printSettings":{"freeReprint":false},"freeReprint":true})", true, ""},
      {R"({"printSettings":{"freeReprint":true,"reprintPages":"2"}})", false, ""},
      {R"({"freeReprint":"true","reprintPages":"2"})", false, ""},
      {R"({"freeReprint":1})", false, ""},
      {R"({"freeReprint":true,"reprintPages":"1-3)", false, ""},
      {R"([{"freeReprint":true}])", false, ""},
      {R"({"freeReprint":true,"reprintPages":4})", true, ""},
      {pagesHeader(std::string(512, '1')), true, std::string(512, '1')},
      {pagesHeader(std::string(513, '1')), true, ""},
      {pagesHeader(e256), true, e256},
      {pagesHeader(e256 + "1"), true, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header.substr(0, 80));
    TransferState t;
    t.freeReprint = true;
    t.reprintPages = "stale";
    readReprintHeaderFields(c.header, &t);
    EXPECT_EQ(t.freeReprint, c.reprint);
    EXPECT_EQ(t.reprintPages, c.pages);
  }
  readReprintHeaderFields(pagesHeader("1"), nullptr);
}

}  // namespace
